#pragma once
// The SHA-256 of a file already on disk, for a model that was not checked as it arrived.

#include <filesystem>
#include <string>
#include <variant>

namespace quelvio {

struct FileReadError {
    std::string why;  // the operating system's text
};

// Lower-case hexadecimal, or why the file could not be read.
std::variant<std::string, FileReadError> sha256_of_file(const std::filesystem::path& file);

}  // namespace quelvio
