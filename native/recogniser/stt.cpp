#include "recogniser/stt.hpp"

#include <cstdlib>
#include <exception>
#include <system_error>

#include "bridge/data_folder.hpp"
#include "bridge/json_text.hpp"
#include "common/exception_text.hpp"
#include "download/download.hpp"
#include "recogniser/model_check.hpp"
#include "recogniser/segment_text.hpp"
#include "recogniser/stt_commands.hpp"
#include "recogniser/whisper_engine.hpp"

namespace quelvio {

namespace {

// Whether the model file is there and the loader could use it. Anything else at
// its place counts as missing.
bool is_usable(const std::filesystem::path& path) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (error || status.type() == std::filesystem::file_type::not_found) return false;
    return !check_model_file(path).has_value();
}

// Fetches the model after removing whatever unusable file holds its name; the body
// must pass the same check (and the checksum, when one is set) before it is renamed.
ErrorText fetch_model(AppHandle& app, const std::filesystem::path& path, std::string_view url,
                      std::string_view sha256) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    BodyCheck check;
    check.sha256 = std::string(sha256);
    check.inspect = [](const std::filesystem::path& file) { return check_model_file(file); };
    return download_with_progress(app, url, path, stt_progress_label, TransferSettings{}, check);
}

// Loading phase: under the lock, which an earlier holder may have left marked.
ErrorText load_if_needed(AppHandle& app, Stt& stt, std::string_view url, std::string_view sha256) {
    auto model = stt.model.lock();
    if (stt.model.failed()) return std::string(poisoned_lock_error);
    if (*model) return std::nullopt;

    auto path = model_path(app);
    if (!path.ok()) return path.error();
    // A download here announces its progress but not its end: that event belongs to
    // the download commands.
    if (!is_usable(path.get())) {
        if (auto failure = fetch_model(app, path.get(), url, sha256)) return failure;
    }
    auto loaded = load_model(path.get());
    if (!loaded.ok()) {
        // Kept, it would fail every later call the same way; gone, it is fetched again.
        std::error_code ignored;
        std::filesystem::remove(path.get(), ignored);
        return loaded.error();
    }
    *model = std::move(loaded).get();
    return std::nullopt;
}

// Recognition phase: the lock was let go in between, so the model may be gone again.
Result<std::string> recognise_loaded(Stt& stt, std::span<const float> samples, const StopCheck& stop) {
    auto model = stt.model.lock();
    if (stt.model.failed()) return Failure{std::string(poisoned_lock_error)};
    if (!*model) return Failure{std::string(model_not_loaded_error)};

    auto state = WhisperState::create(*model);
    if (!state.ok()) return Failure{state.error()};
    auto segments = recognise(state.get(), samples, stop);
    if (!segments.ok()) return Failure{segments.error()};
    return join_segments(segments.get());
}

}  // namespace

std::string stt_model_url() {
    if (const char* url = std::getenv("QUELVIO_STT_MODEL_URL"); url != nullptr && *url != '\0') return url;
    return QUELVIO_STT_MODEL_URL_DEFAULT;
}

std::string stt_model_sha256() {
    if (const char* sha256 = std::getenv("QUELVIO_STT_MODEL_SHA256"); sha256 != nullptr) return sha256;
    return QUELVIO_STT_MODEL_SHA256_DEFAULT;
}

Result<std::filesystem::path> model_path(const AppHandle& app) {
    auto folder = data_folder(app);
    if (!folder.ok()) return Failure{folder.error()};
    return folder.get() / stt_model_file_name;
}

ErrorText ensure_stt_downloaded(AppHandle& app, std::string_view url, std::string_view sha256) {
    auto path = model_path(app);
    if (!path.ok()) return path.error();
    if (is_usable(path.get())) return std::nullopt;
    return fetch_model(app, path.get(), url, sha256);
}

ErrorText prepare_stt(AppHandle& app, std::string_view url, std::string_view sha256) {
    try {
        auto path = model_path(app);
        if (!path.ok()) return path.error();
        const bool was_missing = !is_usable(path.get());
        if (auto failure = ensure_stt_downloaded(app, url, sha256)) return failure;
        if (was_missing) emit_download_finished(app);
        return std::nullopt;
    } catch (...) {
        return exception_text(std::current_exception(), "speech recognition failed with an unknown error");
    }
}

Result<std::string> transcribe(AppHandle& app, Stt& stt, std::span<const float> samples, std::string_view url,
                               std::string_view sha256, std::optional<std::string_view> id) {
    std::optional<TranscriptionCancels::Running> running;
    if (id) running.emplace(stt.cancels, std::string(*id));
    const StopCheck stop = [&running] { return running && running->cancelled(); };
    const auto cancelled = [] { return Failure{std::string(transcription_cancelled_error)}; };
    if (stop()) return cancelled();

    if (samples.empty()) return Failure{std::string(no_audio_error)};
    // Whatever the library throws ends here. A throw that passes a held lock leaves the
    // failure mark on it, so later calls report that instead of trusting the model.
    try {
        if (auto failure = load_if_needed(app, stt, url, sha256))
            return stop() ? cancelled() : Failure{*failure};
        if (stop()) return cancelled();
        auto text = recognise_loaded(stt, samples, stop);
        // A cancel that came before the answer wins, even over a finished text.
        return stop() ? cancelled() : std::move(text);
    } catch (...) {
        return Failure{
            exception_text(std::current_exception(), "speech recognition failed with an unknown error")};
    }
}

void cancel_transcription(Stt& stt, const std::string& id) { stt.cancels.cancel(id); }

ErrorText clear_model(const AppHandle& app, Stt& stt) {
    {
        auto model = stt.model.lock();
        // A marked lock guards a value nobody should trust any more; leave it be.
        if (!stt.model.failed()) model->reset();
    }
    auto path = model_path(app);
    if (!path.ok()) return path.error();
    std::error_code ignored;  // a missing file is the normal case
    std::filesystem::remove(path.get(), ignored);
    std::filesystem::remove(partial_path(path.get()), ignored);
    return std::nullopt;
}

std::vector<Command> stt_commands(Stt& stt) {
    std::vector<Command> commands;
    commands.push_back(with_work(stt_command::prepare(), [](const Args&, AppHandle& app) {
        auto failure = prepare_stt(app, stt_model_url(), stt_model_sha256());
        return failure ? Reply::error(*failure) : Reply::null();
    }));
    commands.push_back(with_work(stt_command::transcribe(), [&stt](const Args& args, AppHandle& app) {
        std::optional<std::string_view> id;
        if (args.has(stt_command::transcription_id)) id = args[stt_command::transcription_id];
        auto text = transcribe(app, stt, args[stt_command::samples], stt_model_url(), stt_model_sha256(), id);
        return text.ok() ? Reply::ok(json::quote(text.get())) : Reply::error(text.error());
    }));
    commands.push_back(with_work(stt_command::cancel(), [&stt](const Args& args, AppHandle&) {
        cancel_transcription(stt, args[stt_command::cancelled_id]);
        return Reply::null();
    }));
    return commands;
}

}  // namespace quelvio
