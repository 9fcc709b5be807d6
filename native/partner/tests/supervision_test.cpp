// How often the service may be started again, and the log line the learner is shown.

#include "partner/supervision.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace quelvio {
namespace {

using namespace std::chrono_literals;
using Clock = RestartBudget::Clock;
namespace fs = std::filesystem;

struct ScratchFolder {
    fs::path path;
    ScratchFolder() {
        char pattern[] = "/tmp/quelvio-supervision-test.XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("no scratch folder");
        path = pattern;
    }
    ~ScratchFolder() { fs::remove_all(path); }
};

TEST(RestartBudget, AllowsSoManyWithinTheWindowThenAgainAsTheOldestLeaveIt) {
    RestartBudget budget(3, 60s);
    const Clock::time_point t0{};
    EXPECT_TRUE(budget.take(t0));
    EXPECT_TRUE(budget.take(t0 + 10s));
    EXPECT_TRUE(budget.take(t0 + 20s));
    EXPECT_FALSE(budget.take(t0 + 30s));
    EXPECT_FALSE(budget.take(t0 + 59s));
    // The first restart has left the window: one more.
    EXPECT_TRUE(budget.take(t0 + 60s));
    EXPECT_FALSE(budget.take(t0 + 65s));
    // A refusal spends nothing: two more once the next two have left it.
    EXPECT_TRUE(budget.take(t0 + 80s));
    EXPECT_TRUE(budget.take(t0 + 81s));
    EXPECT_FALSE(budget.take(t0 + 82s));
}

TEST(LastLogLine, IsTheLastLineThatSaysSomethingAndNeverHalfACharacter) {
    ScratchFolder dir;
    const auto log = dir.path / "service.log";
    const auto write = [&](const std::string& text) {
        std::ofstream(log, std::ios::binary | std::ios::trunc) << text;
    };

    EXPECT_EQ(last_log_line(dir.path / "missing.log"), "");
    write("");
    EXPECT_EQ(last_log_line(log), "");
    write("loading model\nerror: out of memory\n\n  \n");
    EXPECT_EQ(last_log_line(log), "error: out of memory");
    // The application's own lines are not the service's last words.
    write(
        "--- 2026-12-15 01:00:00 starting the practice service\nSegmentation fault\n"
        "--- 2026-12-15 01:00:09 the practice service had ended (signal 11)\n");
    EXPECT_EQ(last_log_line(log), "Segmentation fault");
    write("only line without a line feed");
    EXPECT_EQ(last_log_line(log), "only line without a line feed");
    write("bad byte \xFF here\n");
    EXPECT_EQ(last_log_line(log), "bad byte \xEF\xBF\xBD here");
    // Cut at a character: "é" is two bytes and does not fit after "abcd".
    write("abcd\xC3\xA9z\n");
    EXPECT_EQ(last_log_line(log, 5), "abcd");
    // Only the end of a long log is read, and a line cut by where reading starts is not taken.
    write(std::string(20000, 'x') + "\n" + "last words\n");
    EXPECT_EQ(last_log_line(log), "last words");
    write(std::string(20000, 'x') + "\n");
    EXPECT_EQ(last_log_line(log), "");
}

}  // namespace
}  // namespace quelvio
