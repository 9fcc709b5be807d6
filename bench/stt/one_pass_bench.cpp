// End of speech -> text for one short utterance: what `transcribe` costs now that the
// language detection shares the first window's encoder pass, beside the two passes the
// unpatched library made (written out here exactly as it ran them: mel, detection from
// an encoder pass of its own, then the full run in the detected language, which encodes
// the same window again).
//
//   stt_one_pass_bench <model> <16 kHz mono 16-bit WAV> <work-dir>
//
// Both sides start from loaded model and samples and make a fresh recognition state, as
// every `transcribe` call does. They take turns, so that whatever else the machine does
// weighs on both. Prints figures only.

#include <sys/resource.h>
#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/common/native_bench.hpp"
#include "common/testing/recording_app.hpp"
#include "recogniser/segment_text.hpp"
#include "recogniser/stt.hpp"
#include "recogniser/whisper_engine.hpp"

namespace {

using namespace quelvio;
namespace fs = std::filesystem;
using bench::Clock;
using bench::median;
using bench::ms_since;

constexpr int sample_rate = 16000;
constexpr double utterance_seconds = 3.7;
constexpr int runs = 5;

// Processor time of the whole process (all threads), in ms: less sensitive than the
// wall clock to what else the machine runs.
double cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The samples of a 16 kHz mono 16-bit WAV, cut or padded with silence to the utterance's length.
std::vector<float> read_utterance(const fs::path& wav) {
    std::ifstream in(wav, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto u16 = [&](std::size_t at) {
        return std::uint16_t(std::uint8_t(bytes[at]) | std::uint8_t(bytes[at + 1]) << 8);
    };
    auto u32 = [&](std::size_t at) { return std::uint32_t(u16(at)) | std::uint32_t(u16(at + 2)) << 16; };
    if (bytes.size() < 44 || std::string(bytes.data(), 4) != "RIFF" || u16(22) != 1 ||
        u32(24) != sample_rate || u16(34) != 16) {
        std::fprintf(stderr, "%s is not a 16 kHz mono 16-bit WAV\n", wav.c_str());
        std::exit(1);
    }
    // Walk the chunks to "data".
    std::size_t at = 12;
    while (at + 8 <= bytes.size() && std::string(bytes.data() + at, 4) != "data") at += 8 + u32(at + 4);
    if (at + 8 > bytes.size()) {
        std::fprintf(stderr, "%s has no data chunk\n", wav.c_str());
        std::exit(1);
    }
    const std::size_t first = at + 8, count = std::min<std::size_t>(u32(at + 4), bytes.size() - first) / 2;
    std::vector<float> samples(static_cast<std::size_t>(utterance_seconds * sample_rate), 0.0f);
    for (std::size_t i = 0; i < std::min(count, samples.size()); ++i)
        samples[i] = static_cast<std::int16_t>(u16(first + 2 * i)) / 32768.0f;
    return samples;
}

struct TwoPass {
    std::string text;
    int encoder_passes = 0;
};

// The unpatched library's `language = nullptr` path, step by step.
TwoPass detect_then_transcribe(const WhisperModel& model, const std::vector<float>& samples) {
    auto state = WhisperState::create(model);
    if (!state.ok()) std::fprintf(stderr, "%s\n", state.error().c_str()), std::exit(1);
    whisper_context* ctx = state.get().context();
    whisper_state* st = state.get().get();
    whisper_full_params params = recognition_parameters();
    const int n = static_cast<int>(samples.size());
    if (whisper_pcm_to_mel_with_state(ctx, st, samples.data(), n, params.n_threads) != 0) std::exit(1);
    const int language = whisper_lang_auto_detect_with_state(ctx, st, 0, params.n_threads, nullptr);
    if (language < 0) std::fprintf(stderr, "no language detected\n"), std::exit(1);
    params.language = whisper_lang_str(language);
    if (whisper_full_with_state(ctx, st, params, samples.data(), n) != 0) std::exit(1);
    std::vector<std::string> segments;
    for (int i = 0; i < whisper_full_n_segments_from_state(st); ++i)
        segments.emplace_back(whisper_full_get_segment_text_from_state(st, i));
    return {join_segments(segments), state.get().encoder_passes()};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <model> <wav> <work-dir>\n", argv[0]);
        return 2;
    }
    const fs::path model_file = fs::absolute(argv[1]), wav = argv[2], work = fs::absolute(argv[3]);
    const fs::path data = work / "one-pass-data";
    fs::create_directories(data);
    fs::remove(data / std::string(stt_model_file_name));
    fs::create_hard_link(model_file, data / std::string(stt_model_file_name));
    const std::string no_download = "http://127.0.0.1:9/not-used";  // the model is present

    const auto samples = read_utterance(wav);
    testing::RecordingApp app(data);
    Stt stt;
    // Loads the model; the two-pass side uses the very same one.
    auto first = transcribe(app, stt, samples, no_download);
    if (!first.ok()) return std::fprintf(stderr, "transcribe failed: %s\n", first.error().c_str()), 1;
    const WhisperModel model = *stt.model.lock();
    detect_then_transcribe(model, samples);  // the same warm-up for the other side

    std::vector<double> one_pass, two_pass, one_cpu, two_cpu;
    std::string one_text, two_text;
    int two_passes = 0;
    bool same = true;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        double cpu = cpu_ms();
        auto text = transcribe(app, stt, samples, no_download);
        one_pass.push_back(ms_since(start));
        one_cpu.push_back(cpu_ms() - cpu);
        if (!text.ok()) return std::fprintf(stderr, "transcribe failed: %s\n", text.error().c_str()), 1;

        start = Clock::now();
        cpu = cpu_ms();
        const TwoPass two = detect_then_transcribe(model, samples);
        two_pass.push_back(ms_since(start));
        two_cpu.push_back(cpu_ms() - cpu);
        std::fprintf(
            stderr,
            "  run %d: one pass %.0f ms (processor %.0f ms), two passes %.0f ms (processor %.0f ms)\n", i + 1,
            one_pass.back(), one_cpu.back(), two_pass.back(), two_cpu.back());

        one_text = text.get(), two_text = two.text, two_passes = two.encoder_passes;
        same = same && one_text == two_text;
    }
    // The one-pass side's count, from a state of its own.
    auto state = WhisperState::create(model);
    if (!state.ok() || !recognise(state.get(), samples).ok()) return 1;

    const double one_ms = median(one_pass), two_ms = median(two_pass);
    std::printf("end of speech -> text, %.1f s utterance, model %s (%.0f MB), %d threads, median of %d\n",
                utterance_seconds, model_file.filename().c_str(), fs::file_size(model_file) / 1e6,
                recognition_parameters().n_threads, runs);
    const double one_cpu_ms = median(one_cpu), two_cpu_ms = median(two_cpu);
    std::printf("  two passes (detect, then transcribe; %d encoder passes): %8.1f ms (processor %8.1f ms)\n",
                two_passes, two_ms, two_cpu_ms);
    std::printf("  one pass   (transcribe now; %d encoder pass):            %8.1f ms (processor %8.1f ms)\n",
                state.get().encoder_passes(), one_ms, one_cpu_ms);
    std::printf("  ratio one / two:                                        %8.2f (processor %.2f)\n",
                one_ms / two_ms, one_cpu_ms / two_cpu_ms);
    std::printf("  texts identical: %s\n    one: \"%s\"\n    two: \"%s\"\n", same ? "yes" : "NO",
                one_text.c_str(), two_text.c_str());
    return same ? 0 : 1;
}
