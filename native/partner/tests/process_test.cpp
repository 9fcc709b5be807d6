// The partner on the real platform, with a stand-in for the service program: a real
// child, its environment and command line as the system sees them, its death noticed.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "common/testing/recording_app.hpp"
#include "partner/partner.hpp"
#include "tiny_gguf.hpp"

namespace quelvio {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool gone(int pid) {
    for (int i = 0; i < 200; ++i) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(PartnerProcess, TheServiceGetsItsSecretOnlyInItsEnvironmentAndIsStartedAgainAfterItDied) {
    char pattern[] = "/tmp/quelvio-partner-process.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    const fs::path data = root / "data";
    fs::create_directories(data);
    std::ofstream(data / "conversation-model.gguf", std::ios::binary) << testing::tiny_gguf();
    testing::RecordingApp app(data);

    PartnerSettings settings;
    settings.service_program = QUELVIO_STAND_IN_SERVICE;
    settings.listen_limit = 20s;
    settings.ready_limit = 20s;
    settings.poll_interval = 20ms;
    ::setenv("QUELVIO_THREADS", "7", 1);
    Partner partner(system_partner_machine(), settings);
    auto first = partner.prepare(app);
    ::unsetenv("QUELVIO_THREADS");
    ASSERT_TRUE(first.ok()) << first.error();
    const int pid = partner.service_id();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(probe_health(first.get().base_url, 2s).state, HealthAnswer::State::ready);

    const std::string& token = first.get().token;
    EXPECT_EQ(token.size(), 64u);
    const auto command_line = read_text("/proc/" + std::to_string(pid) + "/cmdline");
    EXPECT_NE(command_line.find("--exit-with-parent"), std::string::npos);
    EXPECT_EQ(command_line.find(token), std::string::npos) << "the secret must not be on the command line";
    const auto environment = read_text("/proc/" + std::to_string(pid) + "/environ");
    EXPECT_NE(environment.find("QUELVIO_SERVICE_TOKEN=" + token), std::string::npos);
    const auto log = read_text(data / "logs" / "service.log");
    EXPECT_NE(log.find("stand-in: QUELVIO_ variables QUELVIO_SERVICE_TOKEN\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(token), std::string::npos);

    ::kill(pid, SIGKILL);
    ASSERT_TRUE(gone(pid));
    auto second = partner.prepare(app);
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_NE(second.get().token, token);
    const int second_pid = partner.service_id();
    EXPECT_NE(second_pid, pid);
    EXPECT_EQ(probe_health(second.get().base_url, 2s).state, HealthAnswer::State::ready);

    partner.stop();
    EXPECT_TRUE(gone(second_pid));
    EXPECT_EQ(partner.service_id(), 0);
    fs::remove_all(root);
}

}  // namespace
}  // namespace quelvio
