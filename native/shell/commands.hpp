#pragma once

#include <vector>

#include "managed_state.hpp"
#include "shell_commands.hpp"
#include "store/store_commands.hpp"

namespace quelvio {

// Every command the page can call, from every module.
std::vector<Command> all_commands(ManagedState& state, ShellFacilities& shell);

}  // namespace quelvio
