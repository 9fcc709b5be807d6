#pragma once
// The synthesiser's commands as the page calls them; tts_commands (tts.hpp) gives them
// their work.

#include <vector>

#include "bridge/command.hpp"

namespace quelvio::tts_command {

inline CommandDeclaration prepare() { return {"prepare_tts", RunOn::worker_pool, {}}; }

inline CommandDeclaration synthesize() {
    return {"synthesize", RunOn::command_thread, {{"text", ArgType::string}, {"sid", ArgType::int32}}};
}

inline std::vector<CommandDeclaration> all() { return {prepare(), synthesize()}; }

}  // namespace quelvio::tts_command
