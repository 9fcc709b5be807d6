#pragma once
// The partner's command as the page calls it; partner_commands (partner.hpp) gives it
// its work.

#include <vector>

#include "bridge/command.hpp"

namespace quelvio::partner_command {

inline CommandDeclaration prepare() { return {"prepare_partner", RunOn::worker_pool, {}}; }

inline std::vector<CommandDeclaration> all() { return {prepare()}; }

}  // namespace quelvio::partner_command
