// The one place where every module's commands are collected. A module adds its
// commands with one append() line over the managed state it borrows.

#include "commands.hpp"

#include "models/models.hpp"

namespace quelvio {

std::vector<Command> all_commands(ManagedState& state, ShellFacilities& shell) {
    std::vector<Command> commands;
    auto append = [&commands](std::vector<Command> more) {
        for (auto& command : more) commands.push_back(std::move(command));
    };

    append(shell_commands(shell));
    append(stt_commands(state.stt));
    append(tts_commands(state.tts));
    append(model_commands(state.stt, state.tts, state.partner));
    append(partner_commands(state.partner));
    append(store_commands(state.store));

    return commands;
}

}  // namespace quelvio
