#pragma once
// The model files' commands as the page calls them; model_commands (models.hpp) gives
// them their work.

#include <vector>

#include "bridge/command.hpp"

namespace quelvio::model_command {

// Whether to fetch the conversation model too (a JSON boolean; left out: yes).
inline constexpr JsonArg conversation_model{"conversationModel", /*optional=*/true};

inline CommandDeclaration download() { return {"download_models", RunOn::worker_pool, {conversation_model}}; }

inline CommandDeclaration clear() { return {"clear_models", RunOn::command_thread, {}}; }

inline std::vector<CommandDeclaration> all() { return {download(), clear()}; }

}  // namespace quelvio::model_command
