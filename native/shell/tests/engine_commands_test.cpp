// The list the fuzz target dispatches to is the application's table without the shell's
// and the store's own commands: a command registered without its declaration in
// engine_commands.hpp would go unfuzzed.

#include "shell/engine_commands.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>

#include "common/testing/command_declaration_printer.hpp"
#include "shell/commands.hpp"
#include "shell/deep_links.hpp"
#include "shell/tests/no_keyring.hpp"

namespace quelvio {
namespace {

TEST(EngineCommands, AreTheApplicationsCommandsBesideTheShellsAndTheStoresAsDeclared) {
    ManagedState state;
    testing::NoKeyring keyring;
    DeepLinks links{"quelvio"};
    ShellFacilities shell{"https://service.example", [](const std::string&) { return ErrorText(); }, links,
                          keyring};

    std::set<std::string> own;
    for (const Command& command : shell_commands(shell)) own.insert(command.name);
    for (const Command& command : store_commands(state.store)) own.insert(command.name);
    std::map<std::string, CommandDeclaration> registered;
    for (const Command& command : all_commands(state, shell))
        if (!own.contains(command.name)) registered[command.name] = declaration_of(command);

    std::map<std::string, CommandDeclaration> declared;
    for (const CommandDeclaration& command : engine_command_declarations()) declared[command.name] = command;

    EXPECT_EQ(declared, registered);
    EXPECT_TRUE(declared.contains("transcribe"));
    state.partner.shut_down();
}

}  // namespace
}  // namespace quelvio
