#pragma once
// The commands whose work needs an engine or a service (recognition, synthesis, the model
// files, the conversation partner), as their modules declare them, in one list: code
// built without those engines (the fuzz target) dispatches to exactly these.

#include <vector>

#include "bridge/command.hpp"
#include "models/model_commands.hpp"
#include "partner/partner_commands.hpp"
#include "recogniser/stt_commands.hpp"
#include "synthesiser/tts_commands.hpp"

namespace quelvio {

inline std::vector<CommandDeclaration> engine_command_declarations() {
    std::vector<CommandDeclaration> declarations;
    for (auto module : {stt_command::all(), tts_command::all(), model_command::all(), partner_command::all()})
        for (auto& declared : module) declarations.push_back(std::move(declared));
    return declarations;
}

}  // namespace quelvio
