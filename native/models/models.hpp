#pragma once
// The settings dialog's model management: `download_models` fetches every model this
// computer needs ahead of use, `clear_models` unloads and deletes them again. Both only
// sequence what the recogniser, the synthesiser and the partner define.

#include <optional>
#include <string>
#include <vector>

#include "bridge/command.hpp"
#include "partner/partner.hpp"
#include "recogniser/stt.hpp"
#include "synthesiser/tts.hpp"

namespace quelvio {

// Where the speech and voice models come from (the partner knows its own source).
struct ModelSources {
    std::string stt_url;
    std::string stt_sha256;
    std::string tts_url;
};

// The application's sources: the environment's QUELVIO_* settings, else the built-in ones.
ModelSources application_model_sources();

// The speech model, then the voice model, then (when `conversation_model`) the partner's
// conversation model; the first failure stops the rest and is the answer. Once all are
// present, one `model-download-finished`, also when nothing had to be fetched. Loads
// nothing and starts no service.
std::optional<std::string> download_models(AppHandle& app, Partner& partner, bool conversation_model,
                                           const ModelSources& sources);

// Unloads and deletes the speech model, then the voice model, then the conversation
// model (its service is stopped first); the first failure stops the rest. Files already
// absent are no failure. Emits nothing.
std::optional<std::string> clear_models(const AppHandle& app, Stt& stt, Tts& tts, Partner& partner);

// `download_models` (optional argument `conversationModel`, a boolean, true when absent)
// and `clear_models` as bridge commands over the states, which must outlive them.
std::vector<Command> model_commands(Stt& stt, Tts& tts, Partner& partner);

}  // namespace quelvio
