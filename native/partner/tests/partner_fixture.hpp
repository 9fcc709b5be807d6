#pragma once
// What the partner's tests over a fake machine start from: a scratch folder holding a
// stand-in service program and the application's data folder, a loopback server that
// serves the tiny model at /model.gguf, and settings with short time limits.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/testing/recording_app.hpp"
#include "common/testing/temp_folder.hpp"
#include "download/tests/loopback_server.hpp"
#include "fake_machine.hpp"
#include "partner/partner.hpp"
#include "tiny_gguf.hpp"

namespace quelvio::testing {

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class PartnerFixture : public ::testing::Test {
protected:
    PartnerFixture() {
        m_program = m_root / "bin" / "quelvio-service";
        std::filesystem::create_directories(m_program.parent_path());
        std::ofstream(m_program) << "#!/bin/sh\n";
        m_server.route("/model.gguf", serve(tiny_gguf()));
    }
    PartnerSettings settings(std::string model_path = "/model.gguf") const {
        using namespace std::chrono_literals;
        PartnerSettings settings;
        settings.model_url = m_server.url(model_path);
        settings.service_program = m_program;
        settings.listen_limit = 2s;
        settings.ready_limit = 5s;
        settings.poll_interval = 5ms;
        return settings;
    }
    std::filesystem::path model_file() const { return m_data / "conversation-model.gguf"; }
    std::filesystem::path log_file() const { return m_data / "logs" / "service.log"; }

    TempFolder m_scratch;  // removed last, after the server has stopped
    std::filesystem::path m_root = m_scratch.path();
    std::filesystem::path m_data = m_root / "data" / "com.quelvio.app";
    std::filesystem::path m_program;
    RecordingApp m_app{m_data};
    LoopbackServer m_server;
    FakeMachine m_machine;
};

}  // namespace quelvio::testing
