#pragma once
// The command-line options that are answered without starting the application:
// --help, --version and options that do not exist.

#include <optional>
#include <string>
#include <vector>

namespace quelvio {

struct EarlyAnswer {
    int status = 0;
    std::string out;  // for standard output
    std::string err;  // for standard error
};

// `args` are the arguments after the program name. nullopt: start the application.
// The first option that decides wins, so "--bogus --help" is an error.
std::optional<EarlyAnswer> answer_before_start(const std::vector<std::string>& args);

std::string help_text();

}  // namespace quelvio
