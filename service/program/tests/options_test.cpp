// The command line read and checked as the program does before it starts anything.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bad_command_lines.hpp"
#include "program/command_line.hpp"
#include "program/config.hpp"

namespace quelvio::service::program {
namespace {

using Variables = std::map<std::string, std::string>;

// Turns a fixed map into the Environment lookup that read_command_line and make_config take, so
// tests never read the real process environment. The map is captured by value, so the lookup stays
// valid after `variables` is gone.
Environment environment_of(const Variables& variables) {
    return [variables](const std::string& name) -> std::optional<std::string> {
        const auto found = variables.find(name);
        if (found == variables.end()) return std::nullopt;
        return found->second;
    };
}

// Runs the program's two steps in the program's order, with one lookup shared by both.
Config config_of(const std::vector<std::string>& args, const Variables& variables = {}) {
    const Environment environment = environment_of(variables);
    return make_config(read_command_line(args, environment), environment);
}

// The refusal's text, or "" when the command line was taken.
std::string refusal(const std::vector<std::string>& args, const Variables& variables = {}) {
    // Only UsageError is caught. Any other exception fails the test instead of passing as a
    // refusal.
    try {
        config_of(args, variables);
        return "";
    } catch (const UsageError& error) {
        return error.what();
    }
}

// The shared table is checked here without starting a process. The extra cases below are checked
// only in process.
TEST(Options, BadCommandLinesAreRefusedNamingTheOption) {
    for (const auto& bad : testing::bad_command_lines()) {
        const std::string text = refusal(bad.args, bad.env);
        EXPECT_NE(text.find(bad.names), std::string::npos) << bad.args.front() << " → \"" << text << '"';
    }
    struct Case {
        std::vector<std::string> args;
        Variables env;
        const char* names;
    };
    // A token URL without its client id is refused by naming the client id. --database is refused
    // by naming its environment variable, as the other secrets are. An empty --host is refused.
    // --greedy-sampling is a flag, so "=1" is refused.
    const Case more[] = {
        {{"--model", "x.gguf", "--oauth-google-token-url", "https://t.example"},
         {},
         "--oauth-google-client-id"},
        {{"--model", "x.gguf", "--database", "postgresql://quelvio:pw@db.example/quelvio"},
         {},
         "QUELVIO_DATABASE"},
        {{"--model", "x.gguf", "--host", ""}, {}, "--host"},
        {{"--model", "x.gguf", "--http-threads", "7"}, {}, "--http-threads"},
        {{"--model", "x.gguf", "--access-token-seconds", "0"}, {}, "--access-token-seconds"},
        {{"--model", "x.gguf", "--greedy-sampling=1"}, {}, "--greedy-sampling takes no value"},
    };
    for (const auto& c : more) {
        const std::string text = refusal(c.args, c.env);
        EXPECT_NE(text.find(c.names), std::string::npos) << c.args.back() << " → \"" << text << '"';
    }
}

// These are the built-in defaults with an empty environment and only --model given, which picks
// the llama backend. 512ull << 20 is 512 MiB, or 536,870,912 bytes.
TEST(Options, DefaultsForTheLlamaBackendOnThisMachine) {
    const Config config = config_of({"--model", "x.gguf"});
    EXPECT_EQ(config.server.host, "127.0.0.1");
    EXPECT_EQ(config.server.port, 8080);
    EXPECT_EQ(config.server.threads, 64);
    EXPECT_EQ(config.server.connections_per_client, 16u);
    EXPECT_EQ(config.server.request_timeout, std::chrono::seconds(10));
    EXPECT_TRUE(config.server.extra_host_names.empty());
    EXPECT_FALSE(config.exit_with_parent);
    EXPECT_EQ(config.backend, "llama");
    EXPECT_EQ(config.llama.model_path, "x.gguf");
    EXPECT_EQ(config.llama.threads, 0);
    EXPECT_EQ(config.llama.context, 4096);
    EXPECT_EQ(config.llama.parallel, 4);
    EXPECT_TRUE(config.llama.prompt_cache);
    EXPECT_EQ(config.llama.reply_first, LlamaOptions::ReplyFirst::automatic);
    EXPECT_EQ(config.llama.state_max_bytes, 512ull << 20);
    EXPECT_FALSE(config.llama.greedy_sampling);
    EXPECT_EQ(config.auth.mode, auth::AuthOptions::Mode::none);
    EXPECT_TRUE(config.auth.listens_on_loopback_only);
    EXPECT_EQ(config.auth.access_token_seconds, 3600);
}

TEST(Options, TheCommandLineWinsOverTheEnvironmentAndSecretsComeFromIt) {
    const Config config = config_of(
        {"--port", "0", "--openai-model", "from-command-line", "--reply-first", "on", "--host", "0.0.0.0"},
        {{"QUELVIO_BACKEND", "openai"},
         {"QUELVIO_OPENAI_URL", "http://127.0.0.1:9/v1"},
         {"QUELVIO_OPENAI_MODEL", "from-environment"},
         {"QUELVIO_PORT", "1"},
         {"QUELVIO_OPENAI_KEY", "upstream-key"},
         {"QUELVIO_SERVICE_TOKEN", "per-start"},
         {"QUELVIO_EXIT_WITH_PARENT", "yes"},
         {"QUELVIO_OPENAI_JSON_SCHEMA", "off"}});
    EXPECT_EQ(config.server.port, 0);
    EXPECT_EQ(config.backend, "openai");
    EXPECT_EQ(config.openai.base_url, "http://127.0.0.1:9/v1");
    EXPECT_EQ(config.openai.model, "from-command-line");
    EXPECT_EQ(config.openai.api_key, "upstream-key");
    EXPECT_EQ(config.openai.json_schema, OpenAiOptions::JsonSchema::off);
    EXPECT_EQ(config.openai.context_tokens, 4096);
    EXPECT_EQ(config.auth.service_token, "per-start");
    EXPECT_TRUE(config.exit_with_parent);
    EXPECT_FALSE(config.auth.listens_on_loopback_only);
}

TEST(Options, SignInOptions) {
    const Config config =
        config_of({"--model", "x.gguf", "--auth", "oauth", "--public-url",
                   "https://someone@Practice.Example.org:8443/x", "--data-dir", "/var/lib/quelvio",
                   "--oauth-google-client-id", "g-id", "--oauth-google-token-url", "http://127.0.0.1:9/token",
                   "--trusted-proxy", " 10.0.0.1, ,::1", "--trusted-proxy", "10.0.0.2"},
                  {{"QUELVIO_SIGNING_SECRET", "signing"},
                   {"QUELVIO_OAUTH_GOOGLE_CLIENT_SECRET", "g-secret"},
                   {"QUELVIO_OAUTH_APPLE_CLIENT_SECRET", "offered only with a client id"},
                   {"QUELVIO_DATABASE", "postgresql://quelvio:pw@db.example/quelvio"},
                   {"QUELVIO_ACCESS_TOKEN_SECONDS", "60"}});
    EXPECT_EQ(config.auth.mode, auth::AuthOptions::Mode::oauth);
    EXPECT_EQ(config.auth.public_url, "https://someone@Practice.Example.org:8443/x");
    EXPECT_EQ(config.server.extra_host_names, std::vector<std::string>{"practice.example.org"});
    EXPECT_EQ(config.auth.signing_secret, "signing");
    EXPECT_EQ(config.auth.data_dir, "/var/lib/quelvio");
    EXPECT_EQ(config.auth.database, "postgresql://quelvio:pw@db.example/quelvio");
    EXPECT_EQ(config.auth.access_token_seconds, 60);
    const std::vector<std::string> proxies = {"10.0.0.1", "::1", "10.0.0.2"};
    EXPECT_EQ(config.auth.trusted_proxies, proxies);
    EXPECT_EQ(config.server.trusted_proxies, proxies);
    ASSERT_EQ(config.auth.providers.size(), 1u);
    EXPECT_EQ(config.auth.providers[0].name, "google");
    EXPECT_EQ(config.auth.providers[0].client_id, "g-id");
    EXPECT_EQ(config.auth.providers[0].client_secret, "g-secret");
    EXPECT_EQ(config.auth.providers[0].token_url, "http://127.0.0.1:9/token");

    // From the environment, the command line's proxies replace the environment's.
    EXPECT_EQ(config_of({"--model", "x.gguf", "--trusted-proxy", "10.0.0.3"},
                        {{"QUELVIO_TRUSTED_PROXY", "10.0.0.4"}})
                  .auth.trusted_proxies,
              std::vector<std::string>{"10.0.0.3"});
}

// -h sets the help flag. Neither flag lands in `values`, and both can be set at once.
TEST(Options, HelpAndVersionAreFlagsOfTheirOwn) {
    const auto line = read_command_line({"-h", "--version"}, environment_of({}));
    EXPECT_TRUE(line.help);
    EXPECT_TRUE(line.version);
    EXPECT_TRUE(line.values.empty());
}

}  // namespace
}  // namespace quelvio::service::program
