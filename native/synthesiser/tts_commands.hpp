#pragma once
// The synthesiser's commands as the page calls them; tts_commands (tts.hpp) gives them
// their work.

#include <vector>

#include "bridge/command.hpp"

namespace quelvio::tts_command {

// The arguments, read back by the work through the same objects.
inline constexpr TextArg text{"text"};
inline constexpr Int32Arg speaker{"sid"};  // the voice's speaker number

inline CommandDeclaration prepare() { return {"prepare_tts", RunOn::worker_pool, {}}; }

inline CommandDeclaration synthesize() { return {"synthesize", RunOn::command_thread, {text, speaker}}; }

inline std::vector<CommandDeclaration> all() { return {prepare(), synthesize()}; }

}  // namespace quelvio::tts_command
