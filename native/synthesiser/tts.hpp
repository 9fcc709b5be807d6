#pragma once
// On-device speech synthesis: the managed state `Tts`, the commands `prepare_tts` and
// `synthesize`, and `clear_model`, which unloads the engine and deletes the voice model.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "bridge/command.hpp"
#include "common/poisoned_mutex.hpp"
#include "common/result.hpp"
#include "synthesiser/engine.hpp"
#include "synthesiser/installer.hpp"

namespace quelvio {

inline constexpr std::string_view empty_text_error = "empty text";
inline constexpr std::string_view nul_text_error = "text must not contain a NUL character";
inline constexpr std::string_view tts_poisoned_lock_error = "poisoned lock: another task failed inside";
inline constexpr std::string_view engine_not_loaded_error = "voice engine not loaded";

// The synthesiser state the shell registers at start-up: at most one engine, created by
// the first `synthesize` and kept until `clear_model` or the end of the process.
struct Tts {
    PoisonedMutex<std::unique_ptr<VoiceEngine>> engine;
};

// Creates the engine on first use (installing the model first if it is missing), then
// speaks `text` with voice `sid`. An exception out of the library is answered as an
// error text and leaves the failure mark on the lock.
Result<SynthesizedAudio> synthesize(AppHandle& app, Tts& tts, std::string_view text, std::int32_t sid,
                                    std::string_view url);

// Drops the engine (unless the lock carries the failure mark), then deletes the model
// folder and any partial download. Fails only when the data directory cannot be resolved.
ErrorText clear_model(const AppHandle& app, Tts& tts);

// `prepare_tts` and `synthesize` as bridge commands over `tts`, which must outlive them.
std::vector<Command> tts_commands(Tts& tts);

}  // namespace quelvio
