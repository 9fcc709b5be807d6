#pragma once

#include "managed_state.hpp"
#include "shell_commands.hpp"

#include <vector>

namespace quelvio {

// Every command the page can call, from every module.
std::vector<Command> all_commands(ManagedState& state, ShellFacilities& shell);

}  // namespace quelvio
