#pragma once
// The program's few settings: built in at compile time, overridable from the
// environment for development and tests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelvio {

// The environment's value when it is set and not empty, else the built-in one.
std::string setting(const char* environment_value, std::string_view built_in);

// A time in whole milliseconds from the environment: 1 to 86,400,000 digits-only;
// anything else (unset, empty, signs, spaces, units, zero, too long) counts as unset.
std::optional<std::int64_t> milliseconds_setting(const char* environment_value);

// Options the shell itself reads from the command line; everything else (deep-link
// URIs) goes on to the platform's application.
struct CommandLine {
    bool automation = false;  // started by a WebDriver session
    std::vector<std::string> rest;
};
CommandLine parse_command_line(int argc, const char* const* argv);

}  // namespace quelvio
