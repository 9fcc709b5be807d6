// What one 30-second spoken turn costs on the native side, and how that compares with
// whisper.cpp's own command-line program on the same model and audio.
//
//   stt_bench <model> <whisper-cli> <work-dir>
//
// Ours: the page's argument text (480,000 numbers as JSON.stringify writes them) goes
// through the real Dispatcher to `transcribe`: argument parsing, the command thread,
// model loading on the first call, recognition, the JSON answer. Theirs: the program
// reads a 16-bit WAV of the same samples, loads the model and recognises with the same
// decoding choices (greedy, best-of 1, language detection, no flash attention, same
// thread count). The page's own share of a turn (JSON.stringify, the web view's
// transport) is measured by the bridge benchmark.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/native_bench.hpp"
#include "bridge/dispatcher.hpp"
#include "common/testing/recording_app.hpp"
#include "common/testing/thread_pool.hpp"
#include "recogniser/stt.hpp"

namespace {

using namespace quelvio;
namespace fs = std::filesystem;
using bench::Clock;
using bench::median;
using bench::ms_since;

constexpr int sample_rate = 16000;
constexpr int turn_samples = 30 * sample_rate;  // the hands-free limit: 480,000 numbers
constexpr int warm_runs = 3;
constexpr const char* origin = "quelvio-bench://stt";

// Voice-like 16-bit audio: a gliding harmonic tone with syllable-rate loudness and a
// little noise. The floats are the 16-bit values scaled, so both sides see the same.
std::vector<std::int16_t> make_audio() {
    std::vector<std::int16_t> pcm(turn_samples);
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0.0, 0.01);
    double phase = 0;
    for (int i = 0; i < turn_samples; ++i) {
        const double t = double(i) / sample_rate;
        const double pitch = 140 + 30 * std::sin(2 * M_PI * 0.7 * t);
        phase += 2 * M_PI * pitch / sample_rate;
        const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 4.0 * t);
        double v =
            envelope * (0.3 * std::sin(phase) + 0.15 * std::sin(2 * phase) + 0.08 * std::sin(3 * phase));
        v += noise(random);
        pcm[i] = static_cast<std::int16_t>(std::clamp(v, -1.0, 1.0) * 32767);
    }
    return pcm;
}

void write_wav(const fs::path& path, const std::vector<std::int16_t>& pcm) {
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const std::uint32_t bytes = static_cast<std::uint32_t>(pcm.size() * 2);
    out.write("RIFF", 4), u32(36 + bytes), out.write("WAVE", 4);
    out.write("fmt ", 4), u32(16), u16(1), u16(1), u32(sample_rate), u32(sample_rate * 2), u16(2), u16(16);
    out.write("data", 4), u32(bytes);
    out.write(reinterpret_cast<const char*>(pcm.data()), bytes);
}

// What the page sends: JSON.stringify of the float32 values rounded to millionths by
// its sample helper (ui/speech/bridgeSamples.ts), shortest round-trip digits.
std::string page_args_json(const std::vector<float>& samples) {
    std::string text = "{\"samples\":[";
    char buffer[64];
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (i) text += ',';
        const double rounded = std::round(static_cast<double>(samples[i]) * 1e6) / 1e6;
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, rounded);
        text.append(buffer, end);
    }
    text += "]}";
    return text;
}

Reply transcribe_and_wait(Dispatcher& dispatcher, const std::string& args) {
    return bench::dispatch_and_wait(dispatcher, Caller{"main", origin}, "transcribe", args);
}

struct CliRun {
    double wall_ms = 0;
    double load_ms = 0;   // as the program reports it
    double total_ms = 0;  // as the program reports it
    std::string text;
};

double reported_ms(const std::string& log, const std::string& label) {
    auto at = log.find(label);
    if (at == std::string::npos) return 0;
    at = log.find('=', at);
    return std::atof(log.c_str() + at + 1);
}

CliRun run_cli(const fs::path& cli, const fs::path& model, const fs::path& wav, const fs::path& work,
               int threads) {
    const fs::path out = work / "cli-out.txt", err = work / "cli-err.txt";
    std::ostringstream command;
    command << cli << " -m " << model << " -f " << wav << " -t " << threads
            << " -bs 1 -bo 1 -l auto -nfa -ng > " << out << " 2> " << err;
    const auto start = Clock::now();
    const int status = std::system(command.str().c_str());
    CliRun run;
    run.wall_ms = ms_since(start);
    if (status != 0) {
        std::fprintf(stderr, "the command-line program failed: %s\n", command.str().c_str());
        std::exit(1);
    }
    std::ifstream log_in(err), text_in(out);
    std::stringstream log, text;
    log << log_in.rdbuf();
    text << text_in.rdbuf();
    run.load_ms = reported_ms(log.str(), "load time");
    run.total_ms = reported_ms(log.str(), "total time");
    run.text = text.str();
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <model> <whisper-cli> <work-dir>\n", argv[0]);
        return 2;
    }
    const fs::path model = fs::absolute(argv[1]), cli = fs::absolute(argv[2]), work = fs::absolute(argv[3]);
    const fs::path data = work / "data";
    fs::create_directories(data);
    fs::remove(data / std::string(stt_model_file_name));
    fs::create_hard_link(model, data / std::string(stt_model_file_name));
    // The model is present, so nothing is fetched; an unusable address makes sure.
    setenv("QUELVIO_STT_MODEL_URL", "http://127.0.0.1:9/not-used", 1);

    const auto pcm = make_audio();
    std::vector<float> samples(pcm.size());
    std::transform(pcm.begin(), pcm.end(), samples.begin(), [](std::int16_t v) { return v / 32768.0f; });
    const fs::path wav = work / "turn.wav";
    write_wav(wav, pcm);
    const std::string args = page_args_json(samples);
    const int threads = static_cast<int>(std::min(4u, std::max(1u, std::thread::hardware_concurrency())));

    testing::RecordingApp app(data);
    testing::ThreadPool pool;
    Stt stt;
    Reply cold;
    double cold_ms = 0, parse_ms = 0;
    std::vector<double> warm, direct;
    std::vector<CliRun> cli_runs;
    {
        Dispatcher dispatcher(app, pool, AccessRule{"main", origin});
        for (auto& command : stt_commands(stt)) dispatcher.add(std::move(command));

        std::vector<double> parses;
        for (int i = 0; i < 5; ++i) {
            const auto start = Clock::now();
            auto parsed = parse_args("transcribe", {{"samples", ArgType::float_array}}, args);
            parses.push_back(ms_since(start));
            if (!parsed.ok) return std::fprintf(stderr, "%s\n", parsed.error.c_str()), 1;
        }
        parse_ms = median(parses);

        // The two sides take turns, so that whatever else the machine does weighs on both.
        auto start = Clock::now();
        cold = transcribe_and_wait(dispatcher, args);
        cold_ms = ms_since(start);
        if (cold.is_error) return std::fprintf(stderr, "transcribe failed: %s\n", cold.body.c_str()), 1;
        cli_runs.push_back(run_cli(cli, model, wav, work, threads));

        for (int i = 0; i < warm_runs; ++i) {
            start = Clock::now();
            auto reply = transcribe_and_wait(dispatcher, args);
            warm.push_back(ms_since(start));
            cli_runs.push_back(run_cli(cli, model, wav, work, threads));
            start = Clock::now();
            auto text = transcribe(app, stt, samples, "http://127.0.0.1:9/not-used");
            direct.push_back(ms_since(start));
            if (reply.is_error || !text.ok()) return std::fprintf(stderr, "transcribe failed\n"), 1;
        }
    }
    const double warm_ms = median(warm), direct_ms = median(direct);
    std::sort(cli_runs.begin(), cli_runs.end(), [](auto& a, auto& b) { return a.wall_ms < b.wall_ms; });
    const CliRun& cli_run = cli_runs[cli_runs.size() / 2];
    const double cli_recognise_ms = cli_run.total_ms - cli_run.load_ms;

    std::printf("speech recognition, one 30 s turn (480,000 samples), model %s (%.0f MB), %d threads\n",
                model.filename().c_str(), fs::file_size(model) / 1e6, threads);
    std::printf("  our text:      %s\n", cold.body.c_str());
    std::printf("  their output:  %s", cli_run.text.c_str());
    std::printf("\n  argument text: %.1f MB of JSON; parse alone %.1f ms (median of 5)\n", args.size() / 1e6,
                parse_ms);
    std::printf("  ours, first turn (dispatch, parse, load, recognise): %8.1f ms\n", cold_ms);
    std::printf("  ours, later turns (model loaded, median of %d):     %8.1f ms\n", warm_runs, warm_ms);
    std::printf("  ours, transcribe() called directly (median of %d):  %8.1f ms\n", warm_runs, direct_ms);
    std::printf(
        "  theirs, whole program (median of %zu):               %8.1f ms (load %.1f, total %.1f as it "
        "reports)\n",
        cli_runs.size(), cli_run.wall_ms, cli_run.load_ms, cli_run.total_ms);
    std::printf("  ratio first turn / their whole program:           %6.2f\n", cold_ms / cli_run.wall_ms);
    std::printf("  ratio later turn / their recognition (total-load):%6.2f\n", warm_ms / cli_recognise_ms);
    std::printf(
        "  bridge share of a later turn: parse %.1f%%, all bridge overhead (dispatch - direct) %.1f%%\n",
        100 * parse_ms / warm_ms, 100 * (warm_ms - direct_ms) / warm_ms);
    return 0;
}
