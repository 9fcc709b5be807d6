/*
 * Keeps one table of refused command lines, so that the in-process options check and the
 * whole-program test run the same inputs against the same expected text. Each entry pairs
 * arguments with an environment map. Some refusals come from environment variables alone. Others
 * come from secrets passed as arguments, where only the environment is accepted. The expected text
 * is matched as a substring of the refusal. An entry can therefore demand both an option and its
 * value, as with a repeated --trusted-proxy where only the first bad value must be named.
 */
#pragma once
// Command lines the program refuses before it starts anything, each with what its one line
// of refusal must mention: read and checked by options_test, run whole by main_test.
#include <map>
#include <string>
#include <vector>

namespace quelvio::service::testing {

// One refused start: the arguments after the program name, extra environment variables, and text
// that the refusal must contain somewhere.
struct BadCommandLine {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const char* names;  // what the message must mention
};

// Built once, on first call, as a function-local static. Both test files read the same vector, and
// the returned reference stays valid for the rest of the run.
inline const std::vector<BadCommandLine>& bad_command_lines() {
    static const std::vector<BadCommandLine> cases = {
        {{"--bogus"}, {}, "--bogus"},
        {{"--port"}, {}, "--port"},
        {{"--port", "65536"}, {}, "--port"},
        {{"--port=8x"}, {}, "--port"},
        {{"--backend", "gpt"}, {}, "--backend"},
        {{"--backend", "llama"}, {}, "--model"},
        {{"--backend", "openai", "--openai-model", "m"}, {}, "--openai-url"},
        {{"--auth", "magic", "--model", "x.gguf"}, {}, "--auth"},
        {{"--exit-with-parent=yes"}, {}, "--exit-with-parent"},
        {{"--model", "x.gguf", "--prompt-cache", "maybe"}, {}, "--prompt-cache"},
        {{"--model", "x.gguf", "--reply-first", "always"}, {}, "--reply-first"},
        {{"--model", "x.gguf", "--state-max-mb", "0"}, {}, "--state-max-mb"},
        {{"--model", "x.gguf", "--request-timeout", "0"}, {}, "--request-timeout"},
        {{"--model", "x.gguf", "--connections-per-client", "none"}, {}, "--connections-per-client"},
        {{"--model", "x.gguf", "--trusted-proxy", "10.0.0.0/8"}, {}, "--trusted-proxy 10.0.0.0/8"},
        {{"--model", "x.gguf"}, {{"QUELVIO_REPLY_FIRST", "yes"}}, "--reply-first"},
        {{"--service-token", "abc"}, {}, "QUELVIO_SERVICE_TOKEN"},
        {{"--openai-key=abc"}, {}, "QUELVIO_OPENAI_KEY"},
        {{"extra"}, {}, "extra"},
        {{"--model", "x.gguf"}, {{"QUELVIO_PORT", "eighty"}}, "--port"},
        {{"--model", "x.gguf"}, {{"QUELVIO_EXIT_WITH_PARENT", "maybe"}}, "QUELVIO_EXIT_WITH_PARENT"},
        {{"--backend", "openai", "--openai-url", "http://127.0.0.1:9/v1", "--openai-model", "m",
          "--upstream-total-timeout", "0"},
         {{"QUELVIO_SERVICE_TOKEN", "main-test-token-0123456789"}},
         "--upstream-total-timeout"},
        // Repeated, every use counts: the first one here is the bad one.
        {{"--port",
          "0",
          "--backend",
          "openai",
          "--openai-url",
          "http://127.0.0.1:9/v1",
          "--openai-model",
          "m",
          "--auth",
          "oauth",
          "--public-url",
          "https://practice.example.com",
          "--data-dir",
          "/nonexistent/quelvio-main-test",
          "--oauth-google-client-id",
          "id",
          "--trusted-proxy",
          "proxy.example",
          "--trusted-proxy",
          "10.0.0.1,10.0.0.2"},
         {{"QUELVIO_SIGNING_SECRET", std::string(48, 's')}, {"QUELVIO_OAUTH_GOOGLE_CLIENT_SECRET", "secret"}},
         "--trusted-proxy proxy.example"},
    };
    return cases;
}

}  // namespace quelvio::service::testing
