#pragma once
// The application's data folder as the commands use it: resolved through the AppHandle and
// created when missing; a folder that cannot be resolved or made is the error text.

#include <filesystem>
#include <system_error>

#include "bridge/command.hpp"
#include "common/result.hpp"

namespace quelvio {

inline Result<std::filesystem::path> data_folder(const AppHandle& app) {
    std::filesystem::path folder;
    try {
        folder = app.data_dir();
    } catch (const std::exception& e) {
        return Failure{e.what()};
    }
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return Failure{error.message()};
    return folder;
}

}  // namespace quelvio
