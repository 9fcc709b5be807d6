// How much the bridge adds to moving audio between the page and the native side.
//
// A window of its own (the real platform layer and the real Dispatcher, never the
// shipped binary's command list) loads a small page that calls two bench commands:
// one receives 480,000 floats (30 s of 16 kHz audio, page → native) and one returns
// 240,000 floats (native → page). The page times the round trips and its own JSON
// work; this program times the native JSON parse and format of the same data, then
// prints both with the bridge's cost over parse/format alone.
//
//   bridge_bench <page-helper.js>
//
// The page sends the audio twice: as `Array.from` writes float32 values (every double
// digit), and through the page's own sample helper (`ui/speech/bridgeSamples.ts`,
// compiled to plain JavaScript by run.sh), which is what `transcribe` receives.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/dispatcher.hpp"
#include "bridge/json_text.hpp"
#include "common/testing/recording_app.hpp"
#include "platform/platform.hpp"
#include "platform/tests/one_page_window.hpp"
#include "platform/tests/page_post_script.hpp"

namespace {

using namespace quelvio;
using Clock = std::chrono::steady_clock;

// Count of floats that bench_receive returns and that measure_native formats; at 16 kHz, 240,000
// samples are 15 s of audio.
constexpr int kToPage = 240'000;
// Count of floats the page sends to bench_send and that the native parse timings use; at 16 kHz,
// 480,000 samples are 30 s. bench_send's reply must report exactly this `n`, or the page throws.
constexpr int kFromPage = 480'000;
// Every timing runs kWarmup + kRuns = 18 times and keeps only the last 15. The same two values are
// written into the page as WARMUP and RUNS, so the page and the native side follow the same
// schedule.
constexpr int kRuns = 15;
constexpr int kWarmup = 3;
// Paired with the name "main" in the Dispatcher's AccessRule in main().
constexpr const char* kOrigin = "quelvio-app://bench";

// The page's audio: float32 values seen as JavaScript numbers.
float sample(int i) { return static_cast<float>(0.5 * std::sin(i * 0.013) + 0.25 * std::sin(i * 0.0021)); }

// Takes its argument by value, so sorting leaves the caller's vector alone. For an even count it
// returns the upper middle value; with 15 values it returns index 7, the 8th smallest. Every
// caller here passes kRuns values.
double median_ms(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Times each call to `work` with the steady clock. The first kWarmup results are dropped so that
// first-call costs do not count.
template <typename F>
double time_median_ms(F&& work) {
    std::vector<double> times;
    for (int i = 0; i < kWarmup + kRuns; ++i) {
        auto start = Clock::now();
        work();
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (i >= kWarmup) times.push_back(ms);
    }
    return median_ms(times);
}

// The argument text the page's JSON.stringify makes of those values (shortest
// round-trip digits of each float32 taken as a double), either as they are or rounded
// to millionths as the page's sample helper does.
std::string page_args_json(bool rounded) {
    // Mirrors the text JSON.stringify({ samples }) makes on the page, so the native parse reads
    // the same characters.
    std::string text = "{\"samples\":[";
    char buffer[64];
    for (int i = 0; i < kFromPage; ++i) {
        if (i) text += ',';
        // Each float is widened to a double, as JavaScript reads a Float32Array, and to_chars with
        // no precision writes the shortest digits that round-trip that double. For example, 0.1f
        // becomes 0.10000000149011612, the same text the page produces.
        double value = static_cast<double>(sample(i));
        // Rounding to millionths shortens that text. For example, 0.10000000149011612 times 1e6 is
        // 100000.00149, which rounds to 100000 and prints as 0.1.
        if (rounded) value = std::round(value * 1e6) / 1e6;
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
        text.append(buffer, end);
    }
    text += "]}";
    return text;
}

// Median milliseconds for parsing the unrounded text, parsing the rounded text, and formatting the
// kToPage reply. print_report adds each one to the matching page-side figure to get "JSON alone".
struct NativeFigures {
    double parse_ms = 0;
    double parse_rounded_ms = 0;
    double format_ms = 0;
};

NativeFigures measure_native() {
    NativeFigures figures;
    // Same argument spec that bench_send declares, so parse_args checks the text against the same
    // shape.
    const std::vector<ArgSpec> specs{{"samples", ArgType::float_array}};
    // The argument text is built by the caller before this lambda runs, so only parse_args falls
    // inside the timed work.
    auto parse_ms = [&specs](const std::string& args) {
        return time_median_ms([&] {
            ParsedArgs parsed = parse_args("bench_send", specs, args);
            // A parse that fails, or that yields the wrong count, ends the whole program with
            // status 1 instead of timing a failure.
            if (!parsed.ok || parsed.args.floats("samples").size() != kFromPage) {
                std::fprintf(stderr, "native parse failed: %s\n", parsed.error.c_str());
                std::exit(1);
            }
        });
    };
    figures.parse_ms = parse_ms(page_args_json(false));
    figures.parse_rounded_ms = parse_ms(page_args_json(true));
    // The same values bench_receive produces, sample(i) for i below kToPage, so the format timing
    // covers the reply the page actually gets.
    std::vector<float> out(kToPage);
    for (int i = 0; i < kToPage; ++i) out[i] = sample(i);
    figures.format_ms = time_median_ms([&] {
        // Times formatting the float array together with wrapping it in the ok envelope.
        std::string reply = json::envelope(Reply::ok(json::float_array(out)));
        // Even the commas alone come to 239,999 characters, so a reply shorter than kToPage means
        // formatting went wrong; the program then exits with status 1.
        if (reply.size() < kToPage) std::exit(1);
    });
    return figures;
}

// The page runs everything and reports one JSON object through bench_report.
constexpr const char* kPage = R"HTML(<!doctype html>
<meta charset="utf-8"><title>bridge bench</title>
<body>running…</body>
<script>
const RUNS = %RUNS%, WARMUP = %WARMUP%, FROM_PAGE = %FROM_PAGE%, TO_PAGE = %TO_PAGE%;
%PAGE_POST%
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
%HELPER%
async function main() {
  const audio = new Float32Array(FROM_PAGE);
  for (let i = 0; i < FROM_PAGE; i++) audio[i] = 0.5 * Math.sin(i * 0.013) + 0.25 * Math.sin(i * 0.0021);
  const samples = Array.from(audio);
  const rounded = samplesForBridge(audio);
  const send = [], stringify = [], receive = [], parse = [], there = [], back = [], handed = [];
  const sendRounded = [], stringifyRounded = [], convert = [], convertRounded = [];
  for (let i = 0; i < WARMUP + RUNS; i++) {
    const t0 = performance.now();
    let t = t0;
    const answer = JSON.parse(await post("bench_send", { samples }));
    const sendMs = performance.now() - t;
    if (answer.ok?.n !== FROM_PAGE) throw new Error("bench_send answered " + JSON.stringify(answer).slice(0, 200));
    const ranAt = answer.ok.at - performance.timeOrigin;
    const handedAt = answer.ok.handed - performance.timeOrigin;

    t = performance.now();
    JSON.stringify({ samples });
    const stringifyMs = performance.now() - t;

    // The same audio as the page sends it to `transcribe`, converted inside the timing.
    t = performance.now();
    const answerRounded = JSON.parse(await post("bench_send", { samples: samplesForBridge(audio) }));
    const sendRoundedMs = performance.now() - t;
    if (answerRounded.ok?.n !== FROM_PAGE) throw new Error("bench_send answered badly to the rounded samples");

    t = performance.now();
    JSON.stringify({ samples: rounded });
    const stringifyRoundedMs = performance.now() - t;
    t = performance.now();
    Array.from(audio);
    const convertMs = performance.now() - t;
    t = performance.now();
    samplesForBridge(audio);
    const convertRoundedMs = performance.now() - t;

    t = performance.now();
    const text = await post("bench_receive", { count: TO_PAGE });
    const reply = JSON.parse(text);
    const receiveMs = performance.now() - t;
    if (!Array.isArray(reply.ok) || reply.ok.length !== TO_PAGE) throw new Error("bench_receive answered badly");

    t = performance.now();
    JSON.parse(text);
    const parseMs = performance.now() - t;
    if (i >= WARMUP) {
      send.push(sendMs); stringify.push(stringifyMs); receive.push(receiveMs); parse.push(parseMs);
      sendRounded.push(sendRoundedMs); stringifyRounded.push(stringifyRoundedMs);
      convert.push(convertMs); convertRounded.push(convertRoundedMs);
      there.push(ranAt - t0); back.push(t0 + sendMs - ranAt); handed.push(handedAt - t0);
    }
  }
  return {
    send: median(send), sendMin: Math.min(...send), sendMax: Math.max(...send),
    stringify: median(stringify), there: median(there), back: median(back), handed: median(handed),
    receive: median(receive), receiveMin: Math.min(...receive), receiveMax: Math.max(...receive),
    parse: median(parse),
    sendRounded: median(sendRounded), sendRoundedMin: Math.min(...sendRounded),
    sendRoundedMax: Math.max(...sendRounded), stringifyRounded: median(stringifyRounded),
    convert: median(convert), convertRounded: median(convertRounded),
    chars: JSON.stringify({ samples }).length, charsRounded: JSON.stringify({ samples: rounded }).length,
  };
}
main().then(
  (figures) => post("bench_report", { text: JSON.stringify(figures) }),
  (error) => post("bench_report", { text: JSON.stringify({ error: String(error) }) }),
).finally(() => window.close());
</script>
)HTML";

// The page's sample helper as a classic script: its `export`s become plain declarations.
std::string page_text(std::string helper) {
    // Erases every "export ", including those after the first. Each new search starts at the point
    // of the erase, because the text after it has moved left.
    for (auto at = helper.find("export "); at != std::string::npos; at = helper.find("export ", at))
        helper.erase(at, 7);
    std::string page = testing::with_page_post(kPage);
    // 8 is the length of "%HELPER%"; only its first occurrence is replaced, which is its only one
    // in kPage.
    page.replace(page.find("%HELPER%"), 8, helper);
    // Replaces the first occurrence of `key` with the number in decimal; for example, "%RUNS%"
    // becomes "15", so the page declares RUNS = 15.
    auto replace = [&page](std::string_view key, int value) {
        page.replace(page.find(key), key.size(), std::to_string(value));
    };
    replace("%RUNS%", kRuns);
    replace("%WARMUP%", kWarmup);
    replace("%FROM_PAGE%", kFromPage);
    replace("%TO_PAGE%", kToPage);
    return page;
}

// Reads a number out of the page's flat JSON report; NaN when absent.
double field(const std::string& json, const std::string& name) {
    // The key is searched with its quotes and colon, so "send" cannot match "sendMin". In
    // {"send":12.5,...}, `at` points to the opening quote, and name.size() + 3 skips the two
    // quotes and the colon, so strtod reads 12.5. JSON.stringify writes no spaces, so the number
    // starts right after the colon.
    auto at = json.find("\"" + name + "\":");
    if (at == std::string::npos) return std::nan("");
    return std::strtod(json.c_str() + at + name.size() + 3, nullptr);
}

void print_report(const std::string& report, const NativeFigures& native) {
    // An "error" key is what the page's rejection handler posts. An empty report means
    // bench_report was never called.
    if (report.find("\"error\"") != std::string::npos || report.empty()) {
        std::printf("the bench page failed: %s\n", report.c_str());
        return;
    }
    const double send = field(report, "send"), stringify = field(report, "stringify");
    const double receive = field(report, "receive"), parse = field(report, "parse");
    // The page → native JSON cost. For example, a stringify of 40 ms plus a parse of 60 ms gives
    // 100 ms; a 130 ms round trip then prints a bridge cost of 30.0 ms and a ratio of 1.30.
    const double send_alone = stringify + native.parse_ms;
    // The native → page counterpart: native format plus the page's JSON.parse of the reply text.
    const double receive_alone = native.format_ms + parse;
    std::printf("bridge round trips (median of %d runs after %d warm-up runs)\n", kRuns, kWarmup);
    std::printf("  page -> native, %d floats: %.1f ms (min %.1f, max %.1f)\n", kFromPage, send,
                field(report, "sendMin"), field(report, "sendMax"));
    std::printf("    JSON alone: page stringify %.1f ms + native parse %.1f ms = %.1f ms\n", stringify,
                native.parse_ms, send_alone);
    // All three are page-relative. "handed" comes from g_handed_over and "there" comes from
    // wall_ms() in bench_send, both shifted by the page's performance.timeOrigin. "back" runs from
    // the command's stamp to the page's end of the send timing.
    std::printf(
        "    after the call: message text in native hands at %.1f ms, command runs at %.1f ms; answer back "
        "in the page %.1f ms later (wall clocks of two processes, about ±1 ms)\n",
        field(report, "handed"), field(report, "there"), field(report, "back"));
    std::printf("    bridge cost over JSON alone: %.1f ms (round trip / JSON alone = %.2f)\n",
                send - send_alone, send / send_alone);
    const double sent = field(report, "sendRounded");
    // The rounded round trip calls samplesForBridge inside its timing. Its JSON-alone figure
    // therefore adds that conversion to the page stringify and the native parse of the rounded
    // text.
    const double sent_alone =
        field(report, "convertRounded") + field(report, "stringifyRounded") + native.parse_rounded_ms;
    std::printf("  the same, as the page sends it to transcribe (each sample rounded to millionths):\n");
    std::printf("    message text %.2f MB instead of %.2f MB\n", field(report, "charsRounded") / 1e6,
                field(report, "chars") / 1e6);
    // Compared against the unrounded send plus one Array.from. In the unrounded send, the array
    // was converted once before the loop and not inside the timing.
    std::printf(
        "    round trip with the conversion: %.1f ms (min %.1f, max %.1f) instead of %.1f ms + Array.from "
        "%.1f ms\n",
        sent, field(report, "sendRoundedMin"), field(report, "sendRoundedMax"), send,
        field(report, "convert"));
    std::printf("    JSON alone: convert %.1f ms + page stringify %.1f ms + native parse %.1f ms = %.1f ms\n",
                field(report, "convertRounded"), field(report, "stringifyRounded"), native.parse_rounded_ms,
                sent_alone);
    std::printf("    bridge cost over JSON alone: %.1f ms (round trip / JSON alone = %.2f)\n",
                sent - sent_alone, sent / sent_alone);
    std::printf("  native -> page, %d floats: %.1f ms (min %.1f, max %.1f)\n", kToPage, receive,
                field(report, "receiveMin"), field(report, "receiveMax"));
    std::printf("    JSON alone: native format %.1f ms + page parse %.1f ms = %.1f ms\n", native.format_ms,
                parse, receive_alone);
    std::printf("    bridge cost over JSON alone: %.1f ms (round trip / JSON alone = %.2f)\n",
                receive - receive_alone, receive / receive_alone);
}

double wall_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// When the platform layer handed the latest message to the Dispatcher (wall clock, ms).
std::atomic<double> g_handed_over{0};

// All three commands run on the command thread. bench_report writes through a reference into
// `report`, so `report` must outlive the Dispatcher that holds these commands.
std::vector<Command> bench_commands(std::string& report) {
    std::vector<Command> commands;
    commands.push_back({"bench_send",
                        RunOn::command_thread,
                        {{"samples", ArgType::float_array}},
                        [](const Args& args, AppHandle&) {
                            // Wall-clock times, comparable with the page's, in milliseconds.
                            char stamps[128];
                            // Closes the JSON object that the reply opens with "n", giving for
                            // example {"n":480000,"handed":…,"at":…}. g_handed_over holds whatever
                            // the latest handoff stored.
                            std::snprintf(stamps, sizeof stamps, ",\"handed\":%.3f,\"at\":%.3f}",
                                          g_handed_over.load(), wall_ms());
                            return Reply::ok("{\"n\":" + std::to_string(args.floats("samples").size()) +
                                             stamps);
                        }});
    commands.push_back({"bench_receive",
                        RunOn::command_thread,
                        {{"count", ArgType::int32}},
                        [](const Args& args, AppHandle&) {
                            // A negative count is clamped to zero, so the size cannot wrap around
                            // to a huge value; a count of -5 gives an empty array.
                            std::vector<float> out(static_cast<size_t>(std::max(0, args.int32("count"))));
                            for (size_t i = 0; i < out.size(); ++i) out[i] = sample(static_cast<int>(i));
                            return Reply::ok(json::float_array(out));
                        }});
    // The page calls this once, from either outcome of main(), and then closes the window.
    commands.push_back({"bench_report",
                        RunOn::command_thread,
                        {{"text", ArgType::string}},
                        [&report](const Args& args, AppHandle&) {
                            report = args.text("text");
                            return Reply::null();
                        }});
    return commands;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <page-helper.js>   (bench/bridge/run.sh builds it)\n", argv[0]);
        return 2;
    }
    // The helper file is read whole. Returning 2, like the usage error, when it cannot be read or
    // lacks samplesForBridge keeps the page from failing later, since the page calls that
    // function.
    std::ifstream helper_file(argv[1]);
    std::stringstream helper;
    helper << helper_file.rdbuf();
    if (!helper_file || helper.str().find("function samplesForBridge") == std::string::npos) {
        std::fprintf(stderr, "%s does not hold the page's samplesForBridge\n", argv[1]);
        return 2;
    }
    // The native timings run before the window opens, so the page's work never overlaps them. The
    // flush shows the line before that long step starts.
    std::printf("timing native JSON parse and format…\n");
    std::fflush(stdout);
    const NativeFigures native = measure_native();

    // A stuck page must not hold the run forever.
    std::thread([] {
        // The watchdog only starts after the native timings. std::_Exit runs no destructors, so a
        // timeout leaves the temporary directory behind.
        std::this_thread::sleep_for(std::chrono::minutes(5));
        std::fprintf(stderr, "the bench page did not finish within 5 minutes\n");
        std::_Exit(2);
    }).detach();

    // The process id in the name keeps concurrent runs from sharing a directory.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("quelvio-bridge-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);

    std::string report;
    testing::RecordingApp handle(dir);
    std::unique_ptr<WorkerPool> pool = platform::make_worker_pool();
    {
        // The inner block ends the Dispatcher before the directory is removed and the report is
        // printed.
        Dispatcher dispatcher(handle, *pool, AccessRule{"main", kOrigin});
        for (auto& command : bench_commands(report)) dispatcher.add(std::move(command));

        // The last argument stores the wall-clock handoff time, which bench_send later reads as
        // "handed".
        testing::run_one_page_window({"com.quelvio.bridgebench", "bridge bench", "bench", dir,
                                      page_text(helper.str()), [] { g_handed_over = wall_ms(); }},
                                     dispatcher, argc > 0 ? argv[0] : "bridge_bench");
    }
    // The error_code overload keeps a failed cleanup from throwing, and its result is deliberately
    // not checked.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);

    print_report(report, native);
    // Exit status 1 when the page gave no report or reported an error, 0 otherwise; the same test
    // print_report makes.
    return report.empty() || report.find("\"error\"") != std::string::npos ? 1 : 0;
}
