/*
 * Turns a parsed CommandLine into a Config: it checks ranges and choices and reads the secrets
 * straight from the environment. make_config reads the server part, then the backend, then auth.
 * Auth reads config.server.host to decide whether the service is loopback-only, and it writes
 * extra host names and trusted proxies back into the server part, so the server part must be read
 * first. Each bad value becomes a UsageError, which main reports with exit status 2.
 */
#include "program/config.hpp"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "auth/auth_store.hpp"
#include "auth/client_address.hpp"
#include "auth/parsed_url.hpp"
#include "http/guards.hpp"

namespace quelvio::service::program {

namespace {

// from_chars must consume the whole text, so "80x", " 80" and "" fail, as do values outside
// lowest..highest. An absent option returns the fallback unchecked, as with threads, whose
// fallback of 0 is below its lowest of 1.
int integer(const CommandLine& line, const std::string& name, int fallback, int lowest, int highest) {
    const auto text = line.get(name);
    if (!text) return fallback;
    int value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc() || end != text->data() + text->size() || value < lowest || value > highest) {
        throw UsageError("--" + name + " must be a whole number from " + std::to_string(lowest) + " to " +
                         std::to_string(highest) + ", not \"" + *text + "\"");
    }
    return value;
}

std::string choice(const CommandLine& line, const std::string& name, const std::string& fallback,
                   const std::vector<std::string>& allowed) {
    // The fallback passes the same check, and the error lists every allowed value: "must be one of
    // llama, openai".
    const std::string value = line.get_or(name, fallback);
    for (const auto& candidate : allowed) {
        if (value == candidate) return value;
    }
    std::string list;
    for (const auto& candidate : allowed) list += (list.empty() ? "" : ", ") + candidate;
    throw UsageError("--" + name + " must be one of " + list + ", not \"" + value + "\"");
}

std::string required(const CommandLine& line, const std::string& name, const std::string& why) {
    const std::string value = line.get_or(name, "");
    // An option set to an empty string counts as missing.
    if (value.empty()) throw UsageError("--" + name + " is needed " + why);
    return value;
}

// "a, b,,c" → {"a", "b", "c"}
std::vector<std::string> comma_list(std::string_view text) {
    std::vector<std::string> items;
    // Each item is trimmed of surrounding whitespace and empty items are dropped; empty text gives
    // an empty list.
    while (!text.empty()) {
        const auto comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front()))) item.remove_prefix(1);
        while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back()))) item.remove_suffix(1);
        if (!item.empty()) items.emplace_back(item);
    }
    return items;
}

void read_server(const CommandLine& line, Config& config) {
    config.server.host = line.get_or("host", "127.0.0.1");
    if (config.server.host.empty()) throw UsageError("--host must not be empty");
    config.server.port = integer(line, "port", 8080, 0, 65535);
    config.server.threads = integer(line, "http-threads", 64, 8, 4096);
    config.server.connections_per_client =
        static_cast<std::size_t>(integer(line, "connections-per-client", 16, 1, 4096));
    config.server.request_timeout = std::chrono::seconds(integer(line, "request-timeout", 10, 1, 3600));
    // Flags hold "1" or "0" after read_command_line, so any other value cannot reach this
    // comparison.
    config.exit_with_parent = line.get_or("exit-with-parent", "0") == "1";
}

void read_backend(const CommandLine& line, const Environment& environment, Config& config) {
    config.backend = choice(line, "backend", "llama", {"llama", "openai"});
    // Read and range-checked before the backend split, so a bad --context fails with either
    // backend.
    const int context = integer(line, "context", 4096, 256, 1 << 20);
    if (config.backend == "llama") {
        config.llama.model_path = required(line, "model", "with --backend llama (the GGUF file)");
        config.llama.threads = integer(line, "threads", 0, 1, 1024);
        config.llama.context = context;
        config.llama.parallel = integer(line, "parallel", 4, 1, 64);
        config.llama.prompt_cache = choice(line, "prompt-cache", "on", {"on", "off"}) == "on";
        const auto reply_first = choice(line, "reply-first", "auto", {"auto", "on", "off"});
        config.llama.reply_first = reply_first == "on"    ? LlamaOptions::ReplyFirst::on
                                   : reply_first == "off" ? LlamaOptions::ReplyFirst::off
                                                          : LlamaOptions::ReplyFirst::automatic;
        config.llama.state_dir = line.get_or("state-dir", "");
        // The shift turns megabytes into bytes. It is done on a uint64, so the top of the range, 1
        // << 20 MB, gives 2^40 bytes without int overflow.
        config.llama.state_max_bytes =
            static_cast<std::uint64_t>(integer(line, "state-max-mb", 512, 1, 1 << 20)) << 20;
        config.llama.greedy_sampling = line.get_or("greedy-sampling", "0") == "1";
    } else {
        config.openai.base_url = required(line, "openai-url", "with --backend openai");
        config.openai.model = required(line, "openai-model", "with --backend openai");
        // The key never comes from an option; when the variable is unset it stays empty.
        config.openai.api_key = environment("QUELVIO_OPENAI_KEY").value_or("");
        const auto schema = choice(line, "openai-json-schema", "auto", {"auto", "on", "off"});
        config.openai.json_schema = schema == "on"    ? OpenAiOptions::JsonSchema::on
                                    : schema == "off" ? OpenAiOptions::JsonSchema::off
                                                      : OpenAiOptions::JsonSchema::auto_;
        config.openai.timeout_seconds = integer(line, "upstream-timeout", 60, 1, 3600);
        config.openai.total_timeout_seconds = integer(line, "upstream-total-timeout", 180, 1, 24 * 3600);
        config.openai.context_tokens = context;
    }
}

void read_providers(const CommandLine& line, const Environment& environment, auth::AuthOptions& auth) {
    for (const auto provider : provider_names) {
        const std::string prefix = "oauth-" + std::string(provider) + "-";
        auth::ProviderConfig config_of_provider;
        config_of_provider.name = provider;
        config_of_provider.client_id = line.get_or(prefix + "client-id", "");
        config_of_provider.authorize_url = line.get_or(prefix + "authorize-url", "");
        config_of_provider.token_url = line.get_or(prefix + "token-url", "");
        config_of_provider.userinfo_url = line.get_or(prefix + "userinfo-url", "");
        // A provider without a client id is skipped, but giving any of its endpoints without the
        // id is an error rather than being ignored.
        if (config_of_provider.client_id.empty()) {
            for (const auto* endpoint : {"authorize-url", "token-url", "userinfo-url"}) {
                if (line.get(prefix + endpoint)) {
                    throw UsageError("--" + prefix + endpoint + " needs --" + prefix + "client-id");
                }
            }
            continue;
        }
        // at() finds the key because environment_only builds a client-secret entry for every name
        // in provider_names.
        config_of_provider.client_secret =
            environment(environment_only().at(prefix + "client-secret")).value_or("");
        auth.providers.push_back(std::move(config_of_provider));
    }
}

void read_auth(const CommandLine& line, const Environment& environment, Config& config) {
    auto& auth = config.auth;
    const auto mode = choice(line, "auth", "none", {"none", "tokens", "oauth"});
    auth.mode = mode == "tokens"  ? auth::AuthOptions::Mode::tokens
                : mode == "oauth" ? auth::AuthOptions::Mode::oauth
                                  : auth::AuthOptions::Mode::none;
    // Uses the host that read_server stored, which ties this to the call order in make_config.
    auth.listens_on_loopback_only = http::is_loopback_address(config.server.host);
    auth.service_token = environment("QUELVIO_SERVICE_TOKEN").value_or("");
    auth.tokens_file = line.get_or("tokens-file", "");
    auth.public_url = line.get_or("public-url", "");
    auth.signing_secret = environment("QUELVIO_SIGNING_SECRET").value_or("");
    auth.data_dir = line.get_or("data-dir", "");
    auth.database = line.get_or("database", "");
    // Only a URL given as an argument is refused. The same URL from QUELVIO_DATABASE is loaded by
    // read_command_line but never added to on_command_line.
    if (line.on_command_line.contains("database") && auth::database_url_has_password(auth.database)) {
        throw UsageError(
            "--database holds a password, which other users of the machine can read on the command line: "
            "give "
            "the URL as QUELVIO_DATABASE in the environment, or the password in ~/.pgpass (PGPASSFILE)");
    }
    // Behind a proxy on this machine, requests come to loopback under the public name.
    if (const auto name = auth::url_host(auth.public_url)) config.server.extra_host_names.push_back(*name);
    // The fallback is the field's current value, so the AuthOptions default stays in force when
    // the option is absent.
    auth.access_token_seconds =
        integer(line, "access-token-seconds", auth.access_token_seconds, 1, 7 * 24 * 3600);
    auth.trusted_proxies = comma_list(line.get_or("trusted-proxy", ""));
    // The TrustedProxies object is built only to check the list now. Its error is rethrown as
    // UsageError so it exits with status 2.
    try {
        (void)auth::TrustedProxies(auth.trusted_proxies);
    } catch (const std::runtime_error& error) {
        throw UsageError(error.what());
    }
    // The server part gets its own copy of the same list.
    config.server.trusted_proxies = auth.trusted_proxies;
    read_providers(line, environment, auth);
}

}  // namespace

Config make_config(const CommandLine& line, const Environment& environment) {
    Config config;
    read_server(line, config);
    read_backend(line, environment, config);
    read_auth(line, environment, config);
    return config;
}

}  // namespace quelvio::service::program
