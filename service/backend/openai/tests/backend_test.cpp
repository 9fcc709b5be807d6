// What the backend decides before any request leaves: its options and whether the turns
// fit. Everything that talks to a model server is tested against a fake one in
// tests/service/openai.test.mjs.
#include <gtest/gtest.h>

#include "backend/openai/openai_backend.hpp"

namespace quelvio::service {
namespace {

using Code = GenerationError::Code;

// Port 9 (discard) on loopback: nothing listens there, so a request that does leave fails
// at once with the HTTP client's own text.
OpenAiOptions options_for(std::string base_url = "http://127.0.0.1:9/v1") {
    OpenAiOptions options;
    options.base_url = std::move(base_url);
    options.model = "test-model";
    options.api_key = "sk-secret-key";
    options.timeout_seconds = 5;
    options.context_tokens = 100;
    return options;
}

std::optional<GenerationError> run(Backend& backend, const Generation& request) {
    std::atomic<bool> cancelled{false};
    return backend.generate(
        request, [](std::string_view) { return true; }, cancelled);
}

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
             o.api_key = "sk-abc\r\nX-Injected: 1";
             return o;
         }(),
         "the model server key contains control characters"},
        {[] {
             auto o = options_for();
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
        const auto failed = run(*backend, {Generation::Kind::chat, {{"user", "hi"}}, 10});
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->code, Code::unavailable);
        EXPECT_EQ(failed->message, c.reason);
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
    for (const auto& c : cases) {
        const auto failed = run(*backend, c.request);
        ASSERT_TRUE(failed) << c.name;
        EXPECT_EQ(failed->code, Code::context_overflow) << c.name;
    }
}

TEST(OpenAiBackend, TurnsThatFitAreSentAndAConnectionFailureIsAnUpstreamError) {
    const auto backend = make_openai_backend(options_for());
    // 4 + 4 + 100/4 + 4 = 37 tokens of turns, within 100 - 50 even before dropping.
    const auto failed =
        run(*backend, {Generation::Kind::chat, {{"system", "s"}, {"user", std::string(100, 'x')}}, 50});
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->code, Code::upstream);
    EXPECT_NE(failed->message.find("127.0.0.1"), std::string::npos) << failed->message;
    EXPECT_EQ(backend->health().active, 0);
}

}  // namespace
}  // namespace quelvio::service
