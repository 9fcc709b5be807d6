/*
 * Measures free space with statvfs, writes the shortage message, and keeps a process-wide map from
 * destination to bytes needed, guarded by one mutex. remember_shortage stores an entry.
 * shortage_still_there measures free space in the destination's folder again, and answers the
 * message while that space is still short.
 */
#include "download/disk_space.hpp"

#include <sys/statvfs.h>

#include <map>
#include <mutex>

namespace quelvio {

namespace {

// Rounds halves up: 1,500,000 bytes gives 2, and 1,499,999 gives 1.
std::uint64_t megabytes(std::uint64_t bytes) { return (bytes + 500'000) / 1'000'000; }

struct Shortages {
    std::mutex mutex;
    std::map<std::filesystem::path, std::uint64_t> needed;
};

Shortages& shortages() {
    static Shortages instance;
    return instance;
}

}  // namespace

std::optional<std::uint64_t> free_bytes(const std::filesystem::path& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
    // f_bavail counts the blocks free to unprivileged users, in units of f_frsize.
    return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

std::string disk_space_text(std::string_view label, std::uint64_t needed, std::uint64_t free) {
    return std::string(not_enough_disk_space_error) + " for the " + std::string(label) + " (" +
           std::to_string(megabytes(needed)) + " MB needed, " + std::to_string(megabytes(free)) + " MB free)";
}

void remember_shortage(const std::filesystem::path& destination, std::uint64_t needed) {
    auto& all = shortages();
    std::lock_guard lock(all.mutex);
    // A repeat for the same destination replaces the earlier need.
    all.needed[destination] = needed;
}

std::optional<std::string> shortage_still_there(const std::filesystem::path& destination,
                                                std::string_view label) {
    auto& all = shortages();
    std::lock_guard lock(all.mutex);
    auto found = all.needed.find(destination);
    if (found == all.needed.end()) return std::nullopt;
    const auto free = free_bytes(destination.parent_path());
    // When free space cannot be read, the entry is dropped as if enough space were free.
    if (free && *free < found->second) return disk_space_text(label, found->second, *free);
    all.needed.erase(found);
    return std::nullopt;
}

}  // namespace quelvio
