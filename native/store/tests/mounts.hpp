#pragma once
// Real full disks and read-only folders for tests: a private mount namespace for the
// calling thread, a small tmpfs over a test's folder, a read-only view of a folder or
// file. Each refuses with the system's reason where mounting is not allowed, so a test
// can skip and say why.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "common/testing/in_ci.hpp"
#include "common/testing/temp_folder.hpp"

namespace quelvio::testing {

// Ends the test when `mounted` holds no mount: skipped with the reason, failed in CI.
#define QUELVIO_REQUIRE_MOUNT(mounted, what)                                                       \
    do {                                                                                           \
        if (!(mounted).mount) {                                                                    \
            if (::quelvio::testing::in_ci()) FAIL() << "no " << (what) << ": " << (mounted).error; \
            GTEST_SKIP() << "no " << (what) << ": " << (mounted).error;                            \
        }                                                                                          \
    } while (false)

// Unmounted (lazily) when it goes.
class Mount {
public:
    explicit Mount(std::filesystem::path target) : m_target(std::move(target)) {}
    ~Mount();
    Mount(Mount&& other) noexcept : m_target(std::exchange(other.m_target, {})) {}
    Mount& operator=(Mount&&) = delete;
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

private:
    std::filesystem::path m_target;
};

struct Mounted {
    std::optional<Mount> mount;
    std::string error;  // set when nothing was mounted
};

// The calling thread's own mount namespace (once; as root directly, otherwise inside a
// user namespace of its own). Mounts made after it are seen by this thread only.
std::optional<std::string> enter_private_mounts();

Mounted mount_tmpfs(const std::filesystem::path& target, std::uint64_t bytes);
Mounted mount_read_only(const std::filesystem::path& target);

// Writes zeros to `file` until the disk under it is full; the bytes written.
std::uint64_t fill_disk(const std::filesystem::path& file);

}  // namespace quelvio::testing
