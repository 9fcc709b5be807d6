#pragma once
// The model files' commands as the page calls them; model_commands (models.hpp) gives
// them their work.

#include <vector>

#include "bridge/command.hpp"

namespace quelvio::model_command {

inline CommandDeclaration download() {
    return {"download_models", RunOn::worker_pool, {{"conversationModel", ArgType::json, /*optional=*/true}}};
}

inline CommandDeclaration clear() { return {"clear_models", RunOn::command_thread, {}}; }

inline std::vector<CommandDeclaration> all() { return {download(), clear()}; }

}  // namespace quelvio::model_command
