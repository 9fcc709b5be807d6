#include "models/models.hpp"

#include <exception>

#include "download/download.hpp"
#include "models/model_commands.hpp"

namespace quelvio {

namespace {

template <class Step>
std::optional<std::string> guarded(Step&& step, const char* what) {
    try {
        return step();
    } catch (const std::exception& e) {
        return std::string(e.what());
    } catch (...) {
        return std::string(what) + " failed with an unknown error";
    }
}

// `conversationModel`: absent means yes; anything but a JSON boolean is refused.
std::optional<bool> conversation_flag(const Args& args) {
    if (!args.has(model_command::conversation_model)) return true;
    const std::string& value = args[model_command::conversation_model];
    if (value == "true") return true;
    if (value == "false") return false;
    return std::nullopt;
}

}  // namespace

ModelSources application_model_sources() { return {stt_model_url(), stt_model_sha256(), tts_model_url()}; }

std::optional<std::string> download_models(AppHandle& app, Partner& partner, bool conversation_model,
                                           const ModelSources& sources) {
    return guarded(
        [&]() -> std::optional<std::string> {
            if (auto failure = ensure_stt_downloaded(app, sources.stt_url, sources.stt_sha256))
                return failure;
            if (auto installed = ensure_model(app, sources.tts_url); !installed.ok())
                return installed.error();
            if (conversation_model) {
                if (auto failure = partner.ensure_model(app)) return failure;
            }
            emit_download_finished(app);
            return std::nullopt;
        },
        "downloading the models");
}

std::optional<std::string> clear_models(const AppHandle& app, Stt& stt, Tts& tts, Partner& partner) {
    return guarded(
        [&]() -> std::optional<std::string> {
            // A model that downloads now would be written again behind the deletion.
            cancel_downloads();
            if (auto failure = clear_model(app, stt)) return failure;
            if (auto failure = clear_model(app, tts)) return failure;
            return partner.delete_model(app);
        },
        "deleting the models");
}

std::vector<Command> model_commands(Stt& stt, Tts& tts, Partner& partner) {
    std::vector<Command> commands;
    commands.push_back(with_work(model_command::download(), [&partner](const Args& args, AppHandle& app) {
        auto conversation = conversation_flag(args);
        if (!conversation) {
            return Reply::error(
                "invalid args `conversationModel` for command `download_models`: expected a boolean");
        }
        auto failure = download_models(app, partner, *conversation, application_model_sources());
        return failure ? Reply::error(*failure) : Reply::null();
    }));
    commands.push_back(with_work(model_command::clear(), [&stt, &tts, &partner](const Args&, AppHandle& app) {
        auto failure = clear_models(app, stt, tts, partner);
        return failure ? Reply::error(*failure) : Reply::null();
    }));
    return commands;
}

}  // namespace quelvio
