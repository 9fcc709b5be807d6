// Downloads onto a disk that is too small: a small tmpfs mounted in a mount namespace of
// the test's own thread (root only; nothing outside the thread sees it).
#include "download/disk_space.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <thread>

#include "common/testing/in_ci.hpp"
#include "common/testing/recording_app.hpp"
#include "download/download.hpp"
#include "loopback_server.hpp"

namespace quelvio {
namespace {

namespace fs = std::filesystem;
using testing::Connection;
using testing::LoopbackServer;
using testing::RecordingApp;
using testing::response;
using testing::serve;

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 engine(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(engine() & 0xff);
    return bytes;
}

// Runs `body` on a thread whose view of `folder` is a tmpfs of `size`; `resize` changes
// that size meanwhile. Answers why it could not, or nothing.
std::optional<std::string> on_small_disk(
    const fs::path& folder, const std::string& size,
    const std::function<void(const std::function<void(std::string)>&)>& body) {
    std::optional<std::string> refused;
    std::thread runner([&] {
        if (::unshare(CLONE_NEWNS) != 0) {
            refused = std::string("a mount namespace of its own: ") + std::strerror(errno);
            return;
        }
        // Mounts made here stay here.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", folder.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
            refused = std::string("a tmpfs: ") + std::strerror(errno);
            return;
        }
        body([&](const std::string& new_size) {
            ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT, ("size=" + new_size).c_str()), 0)
                << std::strerror(errno);
        });
        ::umount2(folder.c_str(), MNT_DETACH);
    });
    runner.join();
    return refused;
}

fs::path make_temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "quelvio-disk-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

class DiskSpaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_temp_dir();
        settings.disk_reserve = 1'000'000;
        settings.resume_pause = std::chrono::milliseconds(0);
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path dir;
    TransferSettings settings;
    RecordingApp app{""};
    LoopbackServer server;
};

TEST(DiskSpaceText, CountsDecimalMegabytesHalvesUp) {
    EXPECT_EQ(disk_space_text("conversation model", 1'180'500'000, 419'499'999),
              "not enough disk space for the conversation model (1181 MB needed, 419 MB free)");
    EXPECT_TRUE(disk_space_text("voice model", 1, 0).starts_with(not_enough_disk_space_error));
}

// A body that is announced too large for the disk is not begun; one that fills the disk
// (no length announced) gives its space back. Either way the next calls fail at once,
// without a request, until the space is there; then the download goes through.
TEST_F(DiskSpaceTest, FullDiskIsNamedAndNotTriedAgainUntilSpaceIsFreed) {
    const std::string body = random_bytes(6'000'000, 3);
    server.route("/announced", serve(body));
    server.route("/unannounced",
                 [&](Connection& connection) { connection.send(response("200 OK", "", body)); });
    struct Case {
        std::string path;
        std::string first_error;  // on a 4 MB disk (4,194,304 bytes)
        std::string refused_error;
    };
    const Case cases[] = {
        {"/announced", "not enough disk space for the conversation model (7 MB needed, 4 MB free)",
         "not enough disk space for the conversation model (7 MB needed, 4 MB free)"},
        // Filled to the last block, then the partial file deleted: more than that is needed.
        {"/unannounced", "not enough disk space for the conversation model (6 MB needed, 4 MB free)",
         "not enough disk space for the conversation model (6 MB needed, 4 MB free)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const fs::path folder = dir / c.path.substr(1);
        fs::create_directories(folder);
        const fs::path destination = folder / "conversation-model.gguf";
        auto refused = on_small_disk(folder, "4m", [&](const std::function<void(std::string)>& resize) {
            auto download = [&] {
                return download_with_progress(app, server.url(c.path), destination, "conversation model",
                                              settings);
            };
            EXPECT_EQ(download(), DownloadError(c.first_error));
            EXPECT_FALSE(fs::exists(folder / "conversation-model.part"));  // the space is given back
            EXPECT_EQ(server.requests(c.path), 1);

            EXPECT_EQ(download(), DownloadError(c.refused_error));
            resize("5m");  // freed, but not enough
            EXPECT_TRUE(download().value_or("").starts_with(not_enough_disk_space_error));
            EXPECT_EQ(server.requests(c.path), 1);

            resize("16m");
            EXPECT_EQ(download(), std::nullopt);
            EXPECT_EQ(server.requests(c.path), 2);
            std::ifstream in(destination, std::ios::binary);
            EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == body);
        });
        if (refused) {
            if (testing::in_ci()) FAIL() << "needs " << *refused;
            GTEST_SKIP() << "needs " << *refused << " (run as root)";
        }
    }
}

}  // namespace
}  // namespace quelvio
