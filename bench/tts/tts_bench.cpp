// What the native side of one spoken reply costs beside its generation, and the peak
// memory of one `synthesize` call.
//
//   tts_bench tokens <model-dir> <text>     how many tokens the library makes of the text
//   tts_bench run <model-dir> <work-dir> <text>
//
// `run` installs the model folder into a data folder of its own (nothing is fetched),
// then times: the first `synthesize` through the real Dispatcher (engine creation,
// chunk guard, generation, JSON answer); generation alone (synthesize() called
// directly, engine loaded); the JSON text of the samples alone; later calls through the
// Dispatcher. Memory: the rise of the resident set's high-water mark over one call
// (the mark is reset before it through /proc/self/clear_refs).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/native_bench.hpp"
#include "bridge/dispatcher.hpp"
#include "bridge/json_text.hpp"
#include "common/testing/recording_app.hpp"
#include "common/testing/thread_pool.hpp"
#include "synthesiser/chunk_guard.hpp"
#include "synthesiser/tts.hpp"

namespace {

using namespace quelvio;
namespace fs = std::filesystem;
using bench::Clock;
using bench::median;
using bench::ms_since;

constexpr int runs = 7;
constexpr const char* origin = "quelvio-bench://tts";
constexpr const char* unused_url = "http://127.0.0.1:9/not-used";

// A field of /proc/self/status in kB.
long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
    }
    return -1;
}

// Makes the high-water mark of the resident set the current resident set.
bool reset_peak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.close();
    return static_cast<bool>(out);
}

Reply synthesize_and_wait(Dispatcher& dispatcher, const std::string& args) {
    return bench::dispatch_and_wait(dispatcher, Caller{"main", origin}, "synthesize", args);
}

struct Measured {
    double ms = 0;
    long peak_rise_kb = 0;  // over the resident set just before the call
};

// One dispatched call with its memory peak.
Measured measured_call(Dispatcher& dispatcher, const std::string& args, Reply& reply) {
    const bool reset = reset_peak();
    const long before = status_kb("VmRSS:");
    const auto start = Clock::now();
    reply = synthesize_and_wait(dispatcher, args);
    Measured m{ms_since(start), reset ? status_kb("VmHWM:") - before : -1};
    return m;
}

int count_tokens(const fs::path& model, const std::string& text) {
    auto shape = check_voice_model(model);
    if (auto* why = std::get_if<std::string>(&shape)) return std::fprintf(stderr, "%s\n", why->c_str()), 1;
    auto guard = ChunkGuard::create(model, std::get<VoiceModelShape>(shape));
    if (auto* why = std::get_if<std::string>(&guard)) return std::fprintf(stderr, "%s\n", why->c_str()), 1;
    auto sentences = std::get<std::unique_ptr<ChunkGuard>>(guard)->sentences(text);
    if (auto* why = std::get_if<std::string>(&sentences))
        return std::fprintf(stderr, "%s\n", why->c_str()), 1;
    std::size_t tokens = 0;
    for (const auto& sentence : std::get<std::vector<ChunkGuard::Sentence>>(sentences))
        tokens += sentence.size() + 2;
    std::printf("%zu\n", tokens);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "tokens") return count_tokens(fs::absolute(argv[2]), argv[3]);
    if (argc != 5 || std::string(argv[1]) != "run") {
        std::fprintf(stderr, "usage: %s tokens <model-dir> <text> | run <model-dir> <work-dir> <text>\n",
                     argv[0]);
        return 2;
    }
    const fs::path model = fs::absolute(argv[2]), work = fs::absolute(argv[3]);
    const std::string text = argv[4];
    const fs::path data = work / "data";
    fs::remove_all(data);
    fs::create_directories(data);
    fs::create_directory_symlink(model, data / std::string(tts_model_dir_name));
    setenv("QUELVIO_TTS_MODEL_URL", unused_url, 1);  // installed: nothing is fetched

    testing::RecordingApp app(data);
    testing::ThreadPool pool;
    Tts tts;
    const std::string args = "{\"text\":" + json::quote(text) + ",\"sid\":1}";
    Reply reply;
    Measured cold, warm_memory;
    std::vector<double> dispatched, direct, json_ms;
    SynthesizedAudio audio;
    {
        Dispatcher dispatcher(app, pool, AccessRule{"main", origin});
        for (auto& command : tts_commands(tts)) dispatcher.add(std::move(command));

        cold = measured_call(dispatcher, args, reply);
        if (reply.is_error) return std::fprintf(stderr, "synthesize failed: %s\n", reply.body.c_str()), 1;
        warm_memory = measured_call(dispatcher, args, reply);

        // The two paths take turns, so that whatever else the machine does weighs on both.
        for (int i = 0; i < runs; ++i) {
            auto start = Clock::now();
            reply = synthesize_and_wait(dispatcher, args);
            dispatched.push_back(ms_since(start));
            start = Clock::now();
            auto spoken = synthesize(app, tts, text, 1, unused_url);
            direct.push_back(ms_since(start));
            if (reply.is_error || !spoken.ok()) return std::fprintf(stderr, "synthesize failed\n"), 1;
            audio = std::move(spoken).get();
            if (to_json(audio) != reply.body) return std::fprintf(stderr, "the answers differ\n"), 1;
        }
    }
    // The formatting alone, on a thread of its own as on the command thread (measured on
    // the main thread, whose heap held the model while it loaded, it came out several
    // times slower).
    std::thread([&] {
        for (int i = 0; i < runs; ++i) {
            const auto start = Clock::now();
            const std::string json = to_json(audio);
            json_ms.push_back(ms_since(start));
        }
    }).join();
    const double seconds = audio.sample_rate > 0 ? double(audio.samples.size()) / audio.sample_rate : 0;
    const double generation = median(direct), through = median(dispatched), json = median(json_ms);
    std::printf(
        "speech synthesis, one reply of %.2f s (%zu samples at %d Hz), model %s (model.onnx %.0f MB)\n",
        seconds, audio.samples.size(), audio.sample_rate, model.c_str(),
        fs::file_size(model / "model.onnx") / 1e6);
    std::printf("  text: %s\n", text.c_str());
    std::printf("  answer text: %.2f MB of JSON\n", reply.body.size() / 1e6);
    std::printf("  first call through the Dispatcher (engine created):   %8.1f ms\n", cold.ms);
    std::printf("  generation alone, synthesize() directly (median of %d): %8.1f ms\n", runs, generation);
    std::printf("  JSON text of the samples alone (median of %d):         %8.1f ms\n", runs, json);
    std::printf("  later calls through the Dispatcher (median of %d):     %8.1f ms\n", runs, through);
    std::printf(
        "  native bridge cost (Dispatcher - direct):             %8.1f ms  = %.1f ms per second of audio\n",
        through - generation, (through - generation) / seconds);
    std::printf("  JSON text per second of audio:                        %8.1f ms\n", json / seconds);
    std::printf("  peak memory rise, first call (engine created): %8.1f MB\n", cold.peak_rise_kb / 1024.0);
    std::printf("  peak memory rise, a later call:                %8.1f MB\n",
                warm_memory.peak_rise_kb / 1024.0);
    std::printf("  resident set after the calls:                  %8.1f MB\n", status_kb("VmRSS:") / 1024.0);
    return 0;
}
