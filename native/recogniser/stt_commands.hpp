#pragma once
// The recogniser's commands as the page calls them; stt_commands (stt.hpp) gives them
// their work.

#include <vector>

#include "bridge/command.hpp"

namespace quelvio::stt_command {

inline CommandDeclaration prepare() { return {"prepare_stt", RunOn::worker_pool, {}}; }

inline CommandDeclaration transcribe() {
    return {"transcribe",
            RunOn::command_thread,
            {{"samples", ArgType::float_array}, {"id", ArgType::string, true}}};
}

// On the pool, so it answers while a transcription holds the command thread.
inline CommandDeclaration cancel() {
    return {"cancel_transcribe", RunOn::worker_pool, {{"id", ArgType::string}}};
}

inline std::vector<CommandDeclaration> all() { return {prepare(), transcribe(), cancel()}; }

}  // namespace quelvio::stt_command
