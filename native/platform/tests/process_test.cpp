// Child processes on the real system: output lines, the error log, the environment,
// stopping, and a child that asks to end with the thread that started it.

#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace quelvio::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/quelvio-process-test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { fs::remove_all(m_dir); }

    ChildSpec shell(std::string script) const {
        ChildSpec spec;
        spec.program = "/bin/sh";
        spec.args = {"-c", std::move(script)};
        spec.error_log = log_path();
        return spec;
    }
    fs::path log_path() const { return m_dir / "child.log"; }
    std::string log_text() const {
        std::ifstream in(log_path());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path m_dir;
};

bool process_exists(int pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

TEST_F(ProcessTest, ReadsOutputLinesAppendsErrorsToTheLogAndPassesOnlyTheChosenEnvironment) {
    std::ofstream(log_path()) << "earlier run\n";
    ::setenv("QUELVIO_PROCESS_TEST_DROPPED", "from the parent", 1);
    ::setenv("PROCESS_TEST_KEPT", "kept", 1);

    auto spec = shell(
        "printf 'first\\r\\nsecond:%s:%s:%s\\n' \"$QUELVIO_PROCESS_TEST_SET\" "
        "\"${QUELVIO_PROCESS_TEST_DROPPED-dropped}\" \"$PROCESS_TEST_KEPT\"; echo complaint >&2; exec sleep "
        "30");
    spec.environment = {{"QUELVIO_PROCESS_TEST_SET", "given"}};
    spec.drop_environment_prefix = "QUELVIO_";
    auto started = start_child(spec);
    ::unsetenv("QUELVIO_PROCESS_TEST_DROPPED");
    ::unsetenv("PROCESS_TEST_KEPT");
    ASSERT_TRUE(started.child) << started.error;
    auto& child = *started.child;

    EXPECT_EQ(child.read_line(5s), "first");
    EXPECT_EQ(child.read_line(5s), "second:given:dropped:kept");
    EXPECT_TRUE(child.running());
    EXPECT_EQ(child.exit_text(), "");
    for (int i = 0; i < 100 && log_text().find("complaint") == std::string::npos; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(log_text(), "earlier run\ncomplaint\n");
    EXPECT_EQ(fs::status(log_path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // Nothing more comes: the wait ends at its limit.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(child.read_line(200ms), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 180ms);
}

TEST_F(ProcessTest, AChildThatEndsByItselfReportsItsStatusAndItsOutputEnds) {
    auto started = start_child(shell("echo bye; exit 3"));
    ASSERT_TRUE(started.child) << started.error;
    auto& child = *started.child;
    EXPECT_EQ(child.read_line(5s), "bye");
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(child.read_line(10s), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s) << "the end of the output ends the wait";
    for (int i = 0; i < 250 && child.running(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(child.running());
    EXPECT_EQ(child.exit_text(), "exit status 3");
}

TEST_F(ProcessTest, StopAsksFirstAndKillsAChildThatIgnoresIt) {
    auto polite = start_child(shell("exec sleep 30"));
    ASSERT_TRUE(polite.child) << polite.error;
    polite.child->stop(5s);
    EXPECT_FALSE(polite.child->running());
    EXPECT_EQ(polite.child->exit_text(), "signal " + std::to_string(SIGTERM));

    auto stubborn = start_child(shell("trap '' TERM; echo ready; while :; do sleep 0.05; done"));
    ASSERT_TRUE(stubborn.child) << stubborn.error;
    ASSERT_EQ(stubborn.child->read_line(5s), "ready");
    const auto before = std::chrono::steady_clock::now();
    stubborn.child->stop(300ms);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 290ms);
    EXPECT_FALSE(stubborn.child->running());
    EXPECT_EQ(stubborn.child->exit_text(), "signal " + std::to_string(SIGKILL));
}

TEST_F(ProcessTest, AKilledChildCountsAsEndedAsSoonAsTheSystemSaysSo) {
    for (int round = 0; round < 20; ++round) {
        auto started = start_child(shell("exec sleep 30"));
        ASSERT_TRUE(started.child) << started.error;
        const int pid = started.child->id();
        ::kill(pid, SIGKILL);
        // The moment the process table shows it ended, before anyone has reaped it.
        for (int i = 0; i < 1000; ++i) {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string text;
            if (!std::getline(stat, text) || text[text.rfind(')') + 2] == 'Z') break;
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_FALSE(started.child->running()) << "round " << round;
    }
}

TEST_F(ProcessTest, DroppingAChildEndsIt) {
    auto started = start_child(shell("exec sleep 30"));
    ASSERT_TRUE(started.child) << started.error;
    const int pid = started.child->id();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(process_exists(pid));
    started.child.reset();
    EXPECT_FALSE(process_exists(pid));
}

TEST_F(ProcessTest, AChildThatEndsWithItsParentOutlivesTheThreadThatStartedIt) {
    StartedChild started;
    std::thread([&] {
        ChildSpec spec;
        spec.program = "/usr/bin/setpriv";
        spec.args = {"--pdeathsig", "KILL", "--", "/bin/sh", "-c", "echo armed; exec sleep 30"};
        spec.error_log = log_path();
        started = start_child(spec);
        // The thread ends only once the child has asked for the signal.
        if (started.child) {
            EXPECT_EQ(started.child->read_line(5s), "armed");
        }
    }).join();
    ASSERT_TRUE(started.child) << started.error;
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(started.child->running()) << started.child->exit_text();
}

TEST_F(ProcessTest, StartFailuresAreTexts) {
    auto spec = shell("true");
    spec.program = m_dir / "no-such-program";
    auto missing = start_child(spec);
    EXPECT_FALSE(missing.child);
    EXPECT_NE(missing.error.find("no-such-program"), std::string::npos) << missing.error;

    spec = shell("true");
    spec.error_log = m_dir / "no-such-folder" / "child.log";
    auto no_log = start_child(spec);
    EXPECT_FALSE(no_log.child);
    EXPECT_NE(no_log.error.find("child.log"), std::string::npos) << no_log.error;
}

TEST(ProcessFacts, ExecutablePathIsThisTestProgram) {
    auto path = executable_path();
    ASSERT_TRUE(path);
    EXPECT_TRUE(path->is_absolute());
    EXPECT_EQ(path->filename(), "platform_linux_test");
}

TEST(ProcessFacts, RandomHexHasTheAskedLengthAndDiffersEachTime) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        auto hex = random_hex(32);
        ASSERT_TRUE(hex);
        EXPECT_EQ(hex->size(), 64u);
        EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos) << *hex;
        seen.insert(*hex);
    }
    EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
}  // namespace quelvio::platform
