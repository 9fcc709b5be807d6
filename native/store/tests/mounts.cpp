#include "mounts.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace quelvio::testing {

namespace fs = std::filesystem;

Mount::~Mount() {
    if (!m_target.empty()) umount2(m_target.c_str(), MNT_DETACH);
}

namespace {

std::string system_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool write_file(const char* path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out.flush());
}

std::optional<std::string> unshare_mounts() {
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS) != 0) return system_error("unshare(CLONE_NEWNS)");
    } else {
        const uid_t uid = geteuid();
        const gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return system_error("unshare(CLONE_NEWUSER | CLONE_NEWNS)");
        if (!write_file("/proc/self/setgroups", "deny") ||
            !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return std::string("the user namespace's id maps could not be written");
    }
    // Nothing mounted here may reach the system's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return system_error("making / private");
    return std::nullopt;
}

}  // namespace

std::optional<std::string> enter_private_mounts() {
    static std::once_flag once;
    static std::optional<std::string> failure;
    std::call_once(once, [] { failure = unshare_mounts(); });
    return failure;
}

Mounted mount_tmpfs(const fs::path& target, std::uint64_t bytes) {
    Mounted result;
    if (auto failure = enter_private_mounts()) {
        result.error = *failure;
        return result;
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (mount("tmpfs", target.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        result.error = system_error("mounting a tmpfs");
        return result;
    }
    result.mount.emplace(target);
    return result;
}

Mounted mount_read_only(const fs::path& target) {
    Mounted result;
    if (auto failure = enter_private_mounts()) {
        result.error = *failure;
        return result;
    }
    if (mount(target.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        result.error = system_error("bind-mounting");
        return result;
    }
    result.mount.emplace(target);
    if (mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        result.error = system_error("making the bind mount read-only");
        result.mount.reset();
    }
    return result;
}

std::uint64_t fill_disk(const fs::path& file) {
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    std::vector<char> zeros(4096, 0);
    std::uint64_t written = 0;
    // Smaller and smaller pieces, so the last few free bytes go too.
    for (std::size_t piece = zeros.size(); piece > 0; piece /= 2) {
        ssize_t n;
        while ((n = write(fd, zeros.data(), piece)) > 0) written += static_cast<std::uint64_t>(n);
    }
    fsync(fd);
    close(fd);
    return written;
}

}  // namespace quelvio::testing
