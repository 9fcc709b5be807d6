// What the backend decides before any request leaves (its options, whether the turns
// fit), and how it leaves a server that never answers. Everything that needs answers is
// tested against a fake server in tests/service/openai.test.mjs.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "backend/openai/openai_backend.hpp"

namespace quelvio::service {
namespace {

using Code = GenerationError::Code;

// Port 9 (discard) on loopback: nothing listens there, so a request that does leave fails
// at once with the HTTP client's own text.
OpenAiOptions options_for(std::string base_url = "http://127.0.0.1:9/v1") {
    // The small context of 100 tokens keeps the overflow cases short, and the 5-second idle
    // timeout bounds any test that reaches a server.
    OpenAiOptions options;
    options.base_url = std::move(base_url);
    options.model = "test-model";
    // At least 4 characters, so error masks the key wherever a message repeats it.
    options.api_key = "sk-secret-key";
    options.timeout_seconds = 5;
    options.context_tokens = 100;
    return options;
}

// The sink accepts every piece and the flag is never set, so only the backend's own checks and the
// transfer decide the outcome.
std::optional<GenerationError> run(Backend& backend, const Generation& request) {
    std::atomic<bool> cancelled{false};
    return backend.generate(
        request, [](std::string_view) { return true; }, cancelled);
}

// A backend that has not generated yet reports zero active generations and zero tokens.
TEST(OpenAiBackend, HealthNamesTheBackendAndModel) {
    const auto backend = make_openai_backend(options_for());
    const auto health = backend->health();
    EXPECT_EQ(health.backend, "openai");
    EXPECT_EQ(health.model, "test-model");
    EXPECT_EQ(health.state, "ready");
    EXPECT_EQ(health.active, 0);
    EXPECT_EQ(health.tokens_generated, 0);
}

TEST(OpenAiBackend, UnusableOptionsMakeAnErrorStateAndUnavailableGenerations) {
    const struct {
        OpenAiOptions options;
        std::string reason;
    } cases[] = {
        {options_for(""), "no model server URL is set"},
        {options_for("ftp://127.0.0.1/v1"), "the model server URL must start with http:// or https://"},
        {options_for("http://127.0.0.1:9/v1 x"),
         "the model server URL contains spaces or control characters"},
        {[] {
             auto o = options_for();
             // A CRLF followed by a header line, which the key check must refuse.
             o.api_key = "sk-abc\r\nX-Injected: 1";
             return o;
         }(),
         "the model server key contains control characters"},
        {[] {
             auto o = options_for();
             // 0 fails the at-least-1-second check.
             o.timeout_seconds = 0;
             return o;
         }(),
         "the upstream timeout must be at least 1 second"},
    };
    for (const auto& c : cases) {
        const auto backend = make_openai_backend(c.options);
        const auto health = backend->health();
        EXPECT_EQ(health.state, "error");
        EXPECT_EQ(health.error, c.reason);
        // max_tokens 10 against the context of 100, so the refusal comes from the options alone.
        const auto failed = run(*backend, {Generation::Kind::chat, {{"user", "hi"}}, 10});
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->code, Code::unavailable);
        EXPECT_EQ(failed->message, c.reason);
        // The message names the problem without quoting any of the key.
        EXPECT_EQ(failed->message.find("sk-abc"), std::string::npos);
    }
}

TEST(OpenAiBackend, TurnsThatCannotFitAreRefusedBeforeAnyRequest) {
    const auto backend = make_openai_backend(options_for());
    const struct {
        const char* name;
        Generation request;
    } cases[] = {
        {"the reply alone takes the whole context", {Generation::Kind::chat, {{"user", "hi"}}, 100}},
        {"the newest turn is too long",
         {Generation::Kind::chat, {{"system", "s"}, {"user", "old"}, {"user", std::string(400, 'x')}}, 10}},
        {"an evaluation too",
         {Generation::Kind::evaluation, {{"system", std::string(400, 's')}, {"user", "x"}}, 10}},
    };
    // The first case sets max_tokens 100, equal to the context, leaving a budget of 0; the others
    // leave 90 tokens, too few for their 400-character turn.
    for (const auto& c : cases) {
        const auto failed = run(*backend, c.request);
        ASSERT_TRUE(failed) << c.name;
        EXPECT_EQ(failed->code, Code::context_overflow) << c.name;
    }
}

// Port 9 on loopback refuses the connection, so the request does leave and fails at once; the HTTP
// client's text names the host.
TEST(OpenAiBackend, TurnsThatFitAreSentAndAConnectionFailureIsAnUpstreamError) {
    const auto backend = make_openai_backend(options_for());
    // 4 + 4 + 100/4 + 4 = 37 tokens of turns, within 100 - 50 even before dropping.
    const auto failed =
        run(*backend, {Generation::Kind::chat, {{"system", "s"}, {"user", std::string(100, 'x')}}, 50});
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->code, Code::upstream);
    EXPECT_NE(failed->message.find("127.0.0.1"), std::string::npos) << failed->message;
    // The guard in generate has lowered the count again after the failed transfer.
    EXPECT_EQ(backend->health().active, 0);
}

// A loopback port that takes connections (the kernel completes them into the backlog) and
// never reads or answers.
class SilentServer {
public:
    // Binding a zeroed sockaddr_in with port 0 lets the kernel choose a free port, which
    // getsockname then reads back.
    SilentServer() : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // A failure at any of the four steps throws, so a test never runs without a listening
        // port.
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(m_fd, 8) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("no loopback socket");
        }
        m_port = ntohs(address.sin_port);
    }
    ~SilentServer() { ::close(m_fd); }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    // Same shape as options_for's default URL, with the port the kernel chose.
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/v1"; }

private:
    int m_fd;
    int m_port = 0;
};

// With a 1-second idle timeout and the default 180-second total, the idle clock fires first, for
// the streamed chat and for the unstreamed evaluation alike.
TEST(OpenAiBackend, ASilentServerEndsInTheServicesOwnTimeout) {
    SilentServer silent;
    auto options = options_for(silent.url());
    options.timeout_seconds = 1;
    const auto backend = make_openai_backend(options);
    for (const auto kind : {Generation::Kind::chat, Generation::Kind::evaluation}) {
        const auto failed = run(*backend, {kind, {{"user", "hi"}}, 10});
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->code, Code::timeout);
        // The message quotes timeout_seconds, so it must read 1 s.
        EXPECT_EQ(failed->message, "the model server did not answer within 1 s");
    }
}

TEST(OpenAiBackend, CancellingFromAnotherThreadEndsTheWaitForASilentServer) {
    SilentServer silent;
    auto options = options_for(silent.url());
    options.timeout_seconds = 30;  // a cancellation that is not noticed ends in this instead
    const auto backend = make_openai_backend(options);
    std::atomic<bool> cancelled{false};
    // Sets the flag after 200 ms; the jthread is joined when the test ends.
    std::jthread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancelled = true;
    });
    // generate blocks on the silent server until post sees the flag, and failure_of maps the
    // cancelled end to Code::cancelled.
    const auto failed = backend->generate(
        {Generation::Kind::chat, {{"user", "hi"}}, 10}, [](std::string_view) { return true; }, cancelled);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->code, Code::cancelled);
    EXPECT_EQ(backend->health().active, 0);
}

}  // namespace
}  // namespace quelvio::service
