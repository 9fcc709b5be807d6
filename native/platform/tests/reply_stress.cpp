// Thousands of bridge replies, late and interleaved, small and large, while the page
// forces garbage collection and reloads with calls still unanswered.
//
// A window of its own over the real platform layer and the real Dispatcher, with test
// commands the shipped binary never has. The page checks every answer it gets and
// reports; the program fails when the page saw a wrong or missing answer, when the page
// did not finish in time, or (the point of it) when the process does not survive.
//
//   reply_stress            (scripts/reply-stress.sh runs it under a virtual display)

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bridge/dispatcher.hpp"
#include "bridge/json_text.hpp"
#include "common/testing/recording_app.hpp"
#include "platform/platform.hpp"
#include "platform/tests/one_page_window.hpp"
#include "platform/tests/page_post_script.hpp"

namespace {

using namespace quelvio;

constexpr const char* kOrigin = "quelvio-app://stress";

// Rounds before and after the reload, calls per round.
constexpr int kRoundsBefore = 16;
constexpr int kRoundsAfter = 8;
constexpr int kCallsPerRound = 200;
// Calls still in flight when the page reloads itself.
constexpr int kOrphans = 150;
// Calls answered after a quiet spell, the first after kLateMs, then one every 0.8 s.
constexpr int kLate = 6;
constexpr int kLateMs = 11'000;

constexpr const char* kPage = R"HTML(<!doctype html>
<meta charset="utf-8"><title>reply stress</title>
<body>running…</body>
<script>
"use strict";
const ROUNDS_BEFORE = %ROUNDS_BEFORE%, ROUNDS_AFTER = %ROUNDS_AFTER%, CALLS = %CALLS%, ORPHANS = %ORPHANS%;
const LATE = %LATE%, LATE_MS = %LATE_MS%;
%PAGE_POST%
// The engine offers no collection on demand here: enough garbage starts one, and a
// finalization registry counts the objects it has seen collected.
let collected = 0;
const registry = new FinalizationRegistry(() => { collected++; });
function collect() {
  let junk = [];
  for (let i = 0; i < 300000; i++) junk.push({ i, text: "garbage " + i });
  registry.register(junk[0], 0);
  junk = null;
}
// Mostly small answers, now and then a large one (up to 2 MB), some late, some errors.
function plan(n) {
  const r = (n * 2654435761) % 1000;
  const size = r < 30 ? 262144 + (r * 61000) : (r % 97);
  const delay = r % 7 === 0 ? (r % 40) : 0;
  const kind = r % 11 === 0 ? "stress_fail" : r % 3 === 0 ? "stress_sync" : "stress_echo";
  return { size, delay, kind };
}
async function one(n) {
  const { size, delay, kind } = plan(n);
  const text = await post(kind, { n, size, delay });
  const answer = JSON.parse(text);
  if (kind === "stress_fail") {
    if (answer.error !== "refused " + n) throw new Error("call " + n + ": wrong error " + text.slice(0, 80));
    return;
  }
  if (!answer.ok || answer.ok.n !== n || answer.ok.pad.length !== size)
    throw new Error("call " + n + ": wrong answer " + text.slice(0, 80));
}
async function rounds(first, count) {
  let checked = 0;
  for (let round = 0; round < count; round++) {
    const calls = [];
    for (let i = 0; i < CALLS; i++) {
      calls.push(one((first + round) * CALLS + i));
      if (i % 50 === 25) collect();
    }
    setTimeout(collect, 5);
    await Promise.all(calls);
    checked += calls.length;
    collect();
  }
  return checked;
}
// Answers that come after a quiet spell longer than the engine keeps an idle script
// context for its messages (about 10 s), interleaved with fresh calls made after the
// spell, which get contexts of their own.
async function quietLate() {
  const calls = [];
  const check = (n) => (text) => {
    const answer = JSON.parse(text);
    if (!answer.ok || answer.ok.n !== n) throw new Error("late call " + n + ": wrong answer");
  };
  for (let i = 0; i < LATE; i++) {
    const n = 800000 + i;
    calls.push(post("stress_echo", { n, size: i % 2 ? 32 : 65536, delay: LATE_MS + i * 800 }).then(check(n)));
  }
  for (let i = 0; i < LATE; i++) {
    await new Promise((resolve) => setTimeout(resolve, i === 0 ? LATE_MS - 400 : 800));
    const n = 810000 + i;
    calls.push(post("stress_echo", { n, size: 16, delay: 0 }).then(check(n)));
  }
  await Promise.all(calls);
  collect();
  return calls.length;
}
async function main() {
  const state = JSON.parse(sessionStorage.getItem("stress") || "{}");
  if (!state.before) {
    let checked = await quietLate();
    checked += await rounds(0, ROUNDS_BEFORE);
    sessionStorage.setItem("stress", JSON.stringify({ before: checked, collected }));
    // Calls whose answers arrive after the page that made them is gone.
    for (let i = 0; i < ORPHANS; i++) post("stress_echo", { n: 900000 + i, size: i % 5 ? 64 : 524288, delay: 50 + (i % 200) });
    collect();
    location.reload();
    return;
  }
  let after = await rounds(ROUNDS_BEFORE + 1, ROUNDS_AFTER);
  after += await quietLate();
  await post("stress_report", {
    text: JSON.stringify({ checked: state.before + after, collectedBeforeReload: state.collected, collected }),
  });
  window.close();
}
main().catch((error) => post("stress_report", { text: JSON.stringify({ error: String(error) }) }).finally(() => window.close()));
</script>
)HTML";

std::string page_text() {
    std::string page = testing::with_page_post(kPage);
    auto replace = [&page](std::string_view key, int value) {
        page.replace(page.find(key), key.size(), std::to_string(value));
    };
    replace("%ROUNDS_BEFORE%", kRoundsBefore);
    replace("%ROUNDS_AFTER%", kRoundsAfter);
    replace("%CALLS%", kCallsPerRound);
    replace("%ORPHANS%", kOrphans);
    replace("%LATE%", kLate);
    replace("%LATE_MS%", kLateMs);
    return page;
}

std::atomic<long> g_answers{0};

Reply echo(const Args& args) {
    const int delay = std::clamp(args.int32("delay"), 0, 20'000);
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    const auto size = static_cast<std::size_t>(std::clamp(args.int32("size"), 0, 4 << 20));
    ++g_answers;
    return Reply::ok("{\"n\":" + std::to_string(args.int32("n")) + ",\"pad\":\"" + std::string(size, 'x') +
                     "\"}");
}

std::vector<Command> stress_commands(std::string& report) {
    const std::vector<ArgSpec> spec{
        {"n", ArgType::int32}, {"size", ArgType::int32}, {"delay", ArgType::int32}};
    std::vector<Command> commands;
    commands.push_back(
        {"stress_echo", RunOn::worker_pool, spec, [](const Args& args, AppHandle&) { return echo(args); }});
    commands.push_back({"stress_sync", RunOn::command_thread, spec,
                        [](const Args& args, AppHandle&) { return echo(args); }});
    commands.push_back({"stress_fail", RunOn::own_queue, spec, [](const Args& args, AppHandle&) {
                            ++g_answers;
                            return Reply::error("refused " + std::to_string(args.int32("n")));
                        }});
    commands.push_back({"stress_report",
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
    // A stuck page must not hold the run forever.
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::minutes(8));
        std::fprintf(stderr, "reply stress: the page did not finish within 8 minutes\n");
        std::_Exit(2);
    }).detach();

    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("quelvio-reply-stress-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);

    const auto started = std::chrono::steady_clock::now();
    std::string report;
    quelvio::testing::RecordingApp handle(dir);
    std::unique_ptr<WorkerPool> pool = platform::make_worker_pool();
    {
        Dispatcher dispatcher(handle, *pool, AccessRule{"main", kOrigin});
        for (auto& command : stress_commands(report)) dispatcher.add(std::move(command));

        quelvio::testing::run_one_page_window(
            {"com.quelvio.replystress", "reply stress", "stress", dir, page_text(), /*message_arrived=*/{}},
            dispatcher, argc > 0 ? argv[0] : "reply_stress");
    }
    pool.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);

    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("reply stress: %ld answers sent in %.1f s; the page reported: %s\n", g_answers.load(),
                seconds, report.empty() ? "(nothing)" : report.c_str());
    const bool passed = !report.empty() && report.find("\"error\"") == std::string::npos &&
                        report.find("\"checked\"") != std::string::npos;
    std::printf("reply stress: %s\n", passed ? "passed" : "FAILED");
    return passed ? 0 : 1;
}
