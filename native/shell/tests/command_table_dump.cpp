// Prints every command the page can call, as the application registers them, for the check
// that the page's declaration of the commands (ui/core/bridge.ts) says the same:
// {"name": {"runOn": "…", "args": {"arg": {"type": "…", "optional": bool}}}}.

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "shell/app_identity.hpp"
#include "shell/commands.hpp"
#include "shell/deep_links.hpp"
#include "shell/tests/no_keyring.hpp"

namespace {

using namespace quelvio;

const char* type_name(ArgType type) {
    switch (type) {
        case ArgType::float_array:
            return "float_array";
        case ArgType::string:
            return "string";
        case ArgType::int32:
            return "int32";
        case ArgType::json:
            return "json";
    }
    return "?";
}

const char* run_on_name(RunOn run_on) {
    switch (run_on) {
        case RunOn::command_thread:
            return "command_thread";
        case RunOn::worker_pool:
            return "worker_pool";
        case RunOn::own_queue:
            return "own_queue";
        case RunOn::ordered:
            return "ordered";
    }
    return "?";
}

}  // namespace

int main() {
    ManagedState state;
    testing::NoKeyring keyring;  // never asked: the table is only read
    DeepLinks links{std::string(kDeepLinkScheme)};
    ShellFacilities shell{"https://service.example",
                          [](const std::string&) { return std::optional<std::string>(); }, links, keyring};
    nlohmann::ordered_json table = nlohmann::ordered_json::object();
    std::map<std::string, nlohmann::ordered_json> sorted;
    for (const Command& command : all_commands(state, shell)) {
        nlohmann::ordered_json args = nlohmann::ordered_json::object();
        for (const ArgSpec& arg : command.args)
            args[arg.name] = {{"type", type_name(arg.type)}, {"optional", arg.optional}};
        sorted[command.name] = {{"runOn", run_on_name(command.run_on)}, {"args", args}};
    }
    for (auto& [name, entry] : sorted) table[name] = entry;
    std::puts(table.dump(2).c_str());
    state.partner.shut_down();
    return 0;
}
