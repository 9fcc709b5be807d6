#pragma once
// Disk space for downloads: how much is free where a file is written, the text of a
// download that does not fit, and the memory of such a failure, so that a download
// that found the disk full is not tried again (and the disk not filled again) until
// enough space has been freed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quelvio {

// The page looks for exactly this phrase in a failed download's text.
inline constexpr std::string_view not_enough_disk_space_error = "not enough disk space";

// Bytes an unprivileged writer may still use in `folder`'s file system.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& folder);

// "not enough disk space for the conversation model (1181 MB needed, 420 MB free)";
// megabytes are bytes / 1,000,000, halves up, as the download bar counts them.
std::string disk_space_text(std::string_view label, std::uint64_t needed, std::uint64_t free);

// Process-wide: the destinations whose download ran out of space, each with the free
// space it needs before it is tried again.
void remember_shortage(const std::filesystem::path& destination, std::uint64_t needed);
// While the space of a remembered shortage is still not free: its text. Once it is,
// the shortage is forgotten and nothing is answered.
std::optional<std::string> shortage_still_there(const std::filesystem::path& destination,
                                                std::string_view label);

}  // namespace quelvio
