#pragma once
// The voice archive unpacked where it cannot touch anything else: into a fresh folder
// of its own inside the data folder, from which only the expected model folder is
// moved into place (one rename, so it appears whole or not at all). Every other entry
// of the archive is ignored, named in the log and deleted with the fresh folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelvio {

// Fresh folders are named ".unpack-" and six random characters.
inline constexpr std::string_view unpack_folder_prefix = ".unpack-";

struct UnpackOutcome {
    // Set when the model folder is not in place.
    std::optional<std::string> error;
    // tar could not be started: the archive is worth keeping for the next try.
    bool keep_archive = false;
    // Top-level entries of the archive other than the model folder, left behind.
    std::vector<std::string> ignored;
};

// Unpacks `archive` with the system's tar into a fresh folder in `data` and renames its
// `model_folder_name` folder to data/model_folder_name, which must not exist. Fresh
// folders left by an earlier run that ended meanwhile are removed first.
UnpackOutcome unpack_model_folder(const std::filesystem::path& archive, const std::filesystem::path& data,
                                  std::string_view model_folder_name);

}  // namespace quelvio
