#pragma once
// A ServiceServer on a free loopback port with a scripted model and sign-in, for the tests
// of the HTTP side.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fakes.hpp"
#include "http/server.hpp"
#include "raw_http.hpp"

namespace quelvio::service::http {

using testing::HeaderList;
using testing::HttpReply;

inline constexpr const char* app_origin = "quelvio-app://app";
inline const std::string chat_body = R"({"messages":[{"role":"user","content":"Hello there"}]})";
inline const std::string evaluate_body =
    R"({"text":"  Yesterday I goed home ","context":[{"role":"assistant","content":"What did you do?"}]})";

class ServiceServerTest : public ::testing::Test {
protected:
    // A fixture of other tests changes the options here.
    virtual void adjust(ServerOptions&) {}

    void SetUp() override {
        ServerOptions options;
        options.host = "127.0.0.1";
        // Port 0 lets the system pick a free port; the chosen one is read back after bind.
        options.port = 0;
        options.heartbeat = std::chrono::milliseconds(50);
        options.extra_host_names = {"practice.example.org"};
        // Every client of these tests is on 127.0.0.1, some tests with many connections.
        options.connections_per_client = 64;
        // adjust runs after the defaults but before the log sink is set, so a subclass can change
        // any option except log.
        adjust(options);
        options.log = [this](const std::string& line) {
            std::lock_guard lock(m_log_mutex);
            m_log.push_back(line);
        };
        m_server = std::make_unique<ServiceServer>(backend, authenticator, options);
        const auto error = m_server->bind();
        // ASSERT_FALSE ends SetUp, and with it the test, when bind returns an error, printing that
        // error.
        ASSERT_FALSE(error) << *error;
        port = m_server->port();
        // run blocks this thread until stop is called from TearDown or from a test.
        m_thread = std::thread([this] { m_server->run(); });
    }

    void TearDown() override {
        m_server->stop();
        // joinable skips the join when a test has already joined the thread through server_thread,
        // as StopEndsRunningStreams does.
        if (m_thread.joinable()) m_thread.join();
    }

    HeaderList app_headers(bool signed_in = true) const {
        HeaderList headers{{"Origin", app_origin}, {"Content-Type", "application/json"}};
        if (signed_in) headers.emplace_back("Authorization", testing::FakeAuthenticator::good_header);
        return headers;
    }

    HttpReply post(const std::string& path, const std::string& body, bool signed_in = true) {
        return testing::fetch(port, "POST", path, body, app_headers(signed_in));
    }

    std::vector<std::string> log() {
        std::lock_guard lock(m_log_mutex);
        // Returns a copy, so the caller reads the lines without holding the lock while the server
        // keeps logging.
        return m_log;
    }

    // Checks the shape shared by every error answer: the status, a JSON content type, an object
    // whose error field equals code, and a non-empty reason. ASSERT_TRUE returns only from this
    // helper, so the calling test goes on after a non-object body.
    static void expect_error(const HttpReply& reply, int status, const std::string& code) {
        EXPECT_EQ(reply.status, status) << reply.body;
        EXPECT_EQ(reply.header("content-type"), "application/json");
        const auto body = nlohmann::json::parse(reply.body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << reply.body;
        EXPECT_EQ(body.value("error", ""), code) << reply.body;
        EXPECT_FALSE(body.value("reason", "").empty()) << reply.body;
    }

    testing::FakeBackend backend;
    testing::FakeAuthenticator authenticator;
    int port = 0;

private:
    std::unique_ptr<ServiceServer> m_server;
    std::thread m_thread;
    std::mutex m_log_mutex;
    std::vector<std::string> m_log;

protected:
    ServiceServer& server() { return *m_server; }
    std::thread& server_thread() { return m_thread; }
};

}  // namespace quelvio::service::http
