// What the service's first line and its health answers mean, and the health request
// itself against a loopback server.

#include "partner/health.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "download/tests/loopback_server.hpp"
#include "partner/listening_line.hpp"

namespace quelvio {
namespace {

using namespace std::chrono_literals;
using State = HealthAnswer::State;

TEST(ListeningLine, OnlyALoopbackAddressWithAPortIsTaken) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"listening http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"listening http://127.0.0.1:1", "http://127.0.0.1:1"},
        {"listening http://127.0.0.1:65535\r", "http://127.0.0.1:65535"},
        {"listening http://127.0.0.1:65536", std::nullopt},
        {"listening http://127.0.0.1:0", std::nullopt},
        {"listening http://127.0.0.1:08080", std::nullopt},
        {"listening http://127.0.0.1:", std::nullopt},
        {"listening http://127.0.0.1:80x", std::nullopt},
        {"listening http://127.0.0.1:80/path", std::nullopt},
        {"listening http://0.0.0.0:8080", std::nullopt},
        {"listening http://127.0.0.1.evil.example:80", std::nullopt},
        {"listening https://127.0.0.1:8080", std::nullopt},
        {"Listening http://127.0.0.1:8080", std::nullopt},
        {" listening http://127.0.0.1:8080", std::nullopt},
        {"", std::nullopt},
    };
    // Streaming the line names the failing case, which the two compared optionals alone would not
    // show.
    for (const auto& [line, expected] : cases) EXPECT_EQ(parse_listening_line(line), expected) << line;
}

// Readiness is read from "state" or from a boolean "ready", and a string "ready" is ignored. An
// object with neither field still counts as loading, and a body that is not an object is loading
// with a reason. Any status other than 200 counts as loading, whatever the body says.
TEST(HealthAnswers, ReadyLoadingAndFailedAreToldApart) {
    const std::vector<std::tuple<long, std::string, HealthAnswer>> cases = {
        {200, R"({"state":"ready","ready":true})", {State::ready, ""}},
        {200, R"({"ready":true})", {State::ready, ""}},
        {200, R"({"state":"loading","ready":false})", {State::loading, ""}},
        {200, R"({"appleAuth":false})", {State::loading, ""}},
        {200, R"({"state":"error","ready":false,"error":"out of memory"})", {State::failed, "out of memory"}},
        {200, R"({"state":"error"})", {State::failed, "unknown error"}},
        {200, R"({"state":"ready","ready":"yes"})", {State::ready, ""}},
        {200, R"({"state":"loading","ready":"true"})", {State::loading, ""}},
        {200, "[]", {State::loading, "health answer is not a JSON object"}},
        {200, "not json", {State::loading, "health answer is not a JSON object"}},
        {503, R"({"state":"ready"})", {State::loading, "health answered 503"}},
    };
    for (const auto& [status, body, expected] : cases) {
        // Attaches the body to every failure reported inside this iteration.
        SCOPED_TRACE(body);
        const auto answer = read_health(status, body);
        EXPECT_EQ(answer.state, expected.state);
        EXPECT_EQ(answer.error, expected.error);
    }
}

TEST(HealthProbe, AsksTheLoopbackServiceDirectlyEvenWithAProxyConfigured) {
    testing::LoopbackServer server;
    server.route("/health", testing::serve(R"({"state":"ready","ready":true})"));
    // An empty path gives the server's base URL; the single request counted at /health shows where
    // probe_health sends it.
    const std::string base = server.url("");
    // A proxy that does not exist: going through it would fail.
    ::setenv("http_proxy", "http://127.0.0.1:9", 1);
    ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
    // The proxy variables are set just before the probe, so only this call can be affected by
    // them.
    const auto answer = probe_health(base, 2s);
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    // The variables are removed before the checks, so a failing expectation cannot leave a proxy
    // set for later tests.
    EXPECT_EQ(answer.state, State::ready) << answer.error;
    EXPECT_EQ(server.requests("/health"), 1);
}

TEST(HealthProbe, NothingListeningAndAnAnswerThatNeverComesAreUnreachable) {
    testing::LoopbackServer server;
    // The handler holds the connection and never answers, so only probe_health's own limit can end
    // the wait.
    server.route("/health", [](testing::Connection& connection) { connection.hold(); });
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(probe_health(server.url(""), 300ms).state, State::unreachable);
    // 3 s is ten times the 300 ms limit: enough to show the limit is kept without making the
    // timing fragile.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
    // The held connection is let go before the second probe.
    server.release();
    // A loopback port with nothing listening makes this a refused connection rather than a
    // timeout, and it too counts as unreachable.
    EXPECT_EQ(probe_health("http://127.0.0.1:9", 1s).state, State::unreachable);
}

}  // namespace
}  // namespace quelvio
