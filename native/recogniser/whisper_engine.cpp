#include "recogniser/whisper_engine.hpp"

#include <climits>
#include <cstdlib>
#include <mutex>

#include "common/utf8.hpp"
#include "recogniser/model_check.hpp"
#include "recogniser/segment_text.hpp"

namespace quelvio {

namespace {

// The library reports why a call failed only through its log. Its error lines are
// kept per thread while one of our calls runs; everything else it logs is dropped,
// since the program keeps no log of its own.
struct LibraryLog {
    bool capturing = false;
    bool last_was_error = false;
    std::string errors;
};
thread_local LibraryLog library_log;

void on_library_log(ggml_log_level level, const char* text, void*) {
    LibraryLog& log = library_log;
    if (!log.capturing || text == nullptr) return;
    if (level == GGML_LOG_LEVEL_ERROR || (level == GGML_LOG_LEVEL_CONT && log.last_was_error)) {
        log.errors += text;
        log.last_was_error = true;
    } else if (level != GGML_LOG_LEVEL_CONT) {
        log.last_was_error = false;
    }
}

// An abort inside the tensor library would otherwise try to attach a debugger. Set
// before main, while the process still has a single thread to read the environment.
[[maybe_unused]] const bool no_backtrace = [] { return setenv("GGML_NO_BACKTRACE", "1", 0) == 0; }();

void install_library_log() {
    static std::once_flag once;
    std::call_once(once, [] { whisper_log_set(on_library_log, nullptr); });
}

// Collects the library's error lines for the duration of one call.
class LibraryErrors {
public:
    LibraryErrors() {
        install_library_log();
        library_log = LibraryLog{true, false, {}};
    }
    ~LibraryErrors() { library_log.capturing = false; }
    LibraryErrors(const LibraryErrors&) = delete;
    LibraryErrors& operator=(const LibraryErrors&) = delete;

    // The first error line the library logged, or `fallback` when it logged none.
    std::string text_or(std::string fallback) const {
        std::string_view errors = library_log.errors;
        std::string_view first = errors.substr(0, errors.find('\n'));
        if (first.empty()) return fallback;
        return std::string(first);
    }
};

}  // namespace

whisper_context_params context_parameters() {
    whisper_context_params p = whisper_context_default_params();
    p.use_gpu = false;
    // The library's default, and on two cores the encoder's attention in about half the time.
    p.flash_attn = true;
    p.gpu_device = 0;
    p.dtw_token_timestamps = false;
    p.dtw_aheads_preset = WHISPER_AHEADS_NONE;
    p.dtw_mem_size = 128u * 1024 * 1024;
    return p;
}

whisper_full_params recognition_parameters() {
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.greedy.best_of = 1;
    p.language = nullptr;  // detect the spoken language on every call
    p.detect_language = false;
    p.translate = false;
    p.print_special = false;
    p.print_progress = false;
    p.print_realtime = false;
    p.print_timestamps = false;
    // Threads, context, blank suppression, temperatures and thresholds: the defaults.
    return p;
}

Result<WhisperState> WhisperState::create(WhisperModel model) {
    LibraryErrors errors;
    whisper_state* state = whisper_init_state(model.get());
    if (state == nullptr) return Failure{errors.text_or("failed to create a recognition state")};
    return WhisperState(std::move(model), state);
}

Result<WhisperModel> load_model(const std::filesystem::path& path) {
    if (auto why = check_model_file(path)) return Failure{*why};
    LibraryErrors errors;
    whisper_context* context =
        whisper_init_from_file_with_params_no_state(path.c_str(), context_parameters());
    if (context == nullptr) return Failure{errors.text_or("failed to load the speech model")};
    return WhisperModel(context, whisper_free);
}

Result<std::vector<std::string>> recognise(const WhisperState& state, std::span<const float> samples,
                                           const StopCheck& stop) {
    if (samples.size() > static_cast<std::size_t>(INT_MAX)) return Failure{"too much audio in one call"};
    whisper_full_params params = recognition_parameters();
    if (stop) {
        params.abort_callback = [](void* check) { return (*static_cast<const StopCheck*>(check))(); };
        params.abort_callback_user_data = const_cast<StopCheck*>(&stop);
    }
    LibraryErrors errors;
    const int status = whisper_full_with_state(state.context(), state.get(), params, samples.data(),
                                               static_cast<int>(samples.size()));
    if (stop && stop()) return Failure{std::string(transcription_cancelled_error)};
    if (status != 0)
        return Failure{errors.text_or("recognition failed with status " + std::to_string(status))};

    std::vector<std::string> texts;
    const int count = whisper_full_n_segments_from_state(state.get());
    for (int i = 0; i < count; ++i) {
        const char* text = whisper_full_get_segment_text_from_state(state.get(), i);
        if (text == nullptr) continue;
        if (!utf8::is_valid(text)) return Failure{"segment " + std::to_string(i) + " is not valid UTF-8"};
        texts.emplace_back(text);
    }
    return texts;
}

}  // namespace quelvio
