#include "synthesiser/tts.hpp"

#include <exception>
#include <system_error>

#include "common/exception_text.hpp"
#include "download/download.hpp"
#include "synthesiser/text_pieces.hpp"
#include "synthesiser/tts_commands.hpp"

namespace quelvio {

namespace {

namespace fs = std::filesystem;

// Creation phase, under the lock. An exception from the library passes the guard, which
// marks the lock.
ErrorText load_if_needed(AppHandle& app, Tts& tts, std::string_view url) {
    auto engine = tts.engine.lock();
    if (tts.engine.failed()) return std::string(tts_poisoned_lock_error);
    if (*engine) return std::nullopt;

    // A download here announces its progress but not its end: that event belongs to
    // the download commands.
    auto folder = ensure_model(app, url);
    if (!folder.ok()) return folder.error();
    auto created = VoiceEngine::create(folder.get());
    if (auto* failure = std::get_if<EngineFailure>(&created)) {
        // Kept, a damaged folder would fail every later call the same way; gone, it is
        // installed again by the next one.
        if (failure->model_damaged) {
            std::error_code ignored;
            fs::remove_all(folder.get(), ignored);
        }
        return failure->text;
    }
    *engine = std::move(std::get<std::unique_ptr<VoiceEngine>>(created));
    return std::nullopt;
}

// Generation phase: the lock was let go in between, so the engine may be gone again.
Result<SynthesizedAudio> speak_loaded(Tts& tts, std::string_view text, std::int32_t sid) {
    auto engine = tts.engine.lock();
    if (tts.engine.failed()) return Failure{std::string(tts_poisoned_lock_error)};
    if (!*engine) return Failure{std::string(engine_not_loaded_error)};
    auto spoken = (*engine)->speak(text, sid);
    if (auto* why = std::get_if<std::string>(&spoken)) return Failure{*why};
    return std::get<SynthesizedAudio>(std::move(spoken));
}

}  // namespace

Result<SynthesizedAudio> synthesize(AppHandle& app, Tts& tts, std::string_view text, std::int32_t sid,
                                    std::string_view url) {
    if (text::is_blank(text)) return Failure{std::string(empty_text_error)};
    // The library takes a NUL-terminated string: a NUL would silently cut the text.
    if (text.find('\0') != std::string_view::npos) return Failure{std::string(nul_text_error)};
    try {
        if (auto failure = load_if_needed(app, tts, url)) return Failure{*failure};
        return speak_loaded(tts, text, sid);
    } catch (...) {
        return Failure{
            exception_text(std::current_exception(), "speech synthesis failed with an unknown error")};
    }
}

ErrorText clear_model(const AppHandle& app, Tts& tts) {
    {
        auto engine = tts.engine.lock();
        // A marked lock guards a value nobody should trust any more; leave it be.
        if (!tts.engine.failed()) engine->reset();
    }
    auto folder = model_dir(app);
    if (!folder.ok()) return folder.error();
    std::error_code ignored;  // absent files are the normal case
    fs::remove_all(folder.get(), ignored);
    fs::remove(folder.get().parent_path() / tts_partial_name, ignored);
    return std::nullopt;
}

std::vector<Command> tts_commands(Tts& tts) {
    std::vector<Command> commands;
    commands.push_back(with_work(tts_command::prepare(), [](const Args&, AppHandle& app) {
        auto failure = prepare_tts(app, tts_model_url());
        return failure ? Reply::error(*failure) : Reply::null();
    }));
    commands.push_back(with_work(tts_command::synthesize(), [&tts](const Args& args, AppHandle& app) {
        auto audio =
            synthesize(app, tts, args[tts_command::text], args[tts_command::speaker], tts_model_url());
        return audio.ok() ? Reply::ok(to_json(audio.get())) : Reply::error(audio.error());
    }));
    return commands;
}

}  // namespace quelvio
