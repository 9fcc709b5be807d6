#pragma once
// Unpacking the voice model archive with the system's tar program.

#include <filesystem>
#include <string>
#include <variant>

namespace quelvio {

struct TarEnded {
    bool succeeded = false;  // ended normally with exit status 0
};

// Runs `tar -xjf <archive> -C <folder>` (found through the search path) as a child that
// shares the application's standard input, output and error, and waits for it. The
// operating system's error text when it cannot be started or waited for.
std::variant<TarEnded, std::string> run_tar(const std::filesystem::path& archive,
                                            const std::filesystem::path& folder);

}  // namespace quelvio
