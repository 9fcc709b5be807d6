// quelvio-service: options, start-up, shut-down. service/README.md is the contract of the
// command line.
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "auth/auth_store.hpp"
#include "auth/authenticator.hpp"
#include "auth/client_address.hpp"
#include "backend/llama/llama_backend.hpp"
#include "backend/openai/openai_backend.hpp"
#include "http/guards.hpp"
#include "http/server.hpp"

#ifndef QUELVIO_SERVICE_VERSION
#define QUELVIO_SERVICE_VERSION "0.0.0"
#endif

namespace {

using namespace quelvio::service;

constexpr std::string_view program = "quelvio-service";
constexpr std::string_view providers[] = {"apple", "google", "yandex"};

// A wrong command line: the message is shown and the exit status is 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct OptionSpec {
    std::string name;
    std::string value;  // what the value is called in --help; empty for a flag
    std::string help;
    bool hidden = false;
    bool repeatable = false;  // each use adds to a comma-separated list
};

std::vector<OptionSpec> option_specs() {
    std::vector<OptionSpec> specs = {
        {"host", "H", "address to listen on (default 127.0.0.1)"},
        {"port", "N", "port; 0 picks a free one (default 8080)"},
        {"backend", "llama|openai", "where replies come from (default llama)"},
        {"model", "PATH", "llama: the GGUF file"},
        {"threads", "N", "llama: CPU threads (default: the physical cores)"},
        {"context", "N", "tokens of context per conversation (default 4096)"},
        {"parallel", "N", "llama: sequences decoded together (default 4)"},
        {"prompt-cache", "on|off", "llama: keep what each sequence has read for the next request (default on)"},
        {"reply-first", "auto|on|off",
         "llama: evaluations wait while a reply is on its way (default auto: on below 4 threads)"},
        {"state-dir", "PATH", "llama: folder where finished conversations are kept across restarts"},
        {"state-max-mb", "N", "llama: most megabytes the state folder may hold (default 512)"},
        {"openai-url", "URL", "openai: base URL, e.g. http://127.0.0.1:8000/v1"},
        {"openai-model", "NAME", "openai: model name"},
        {"openai-json-schema", "auto|on|off", "openai: ask for the evaluation's JSON schema (default auto)"},
        {"upstream-timeout", "S", "openai: longest wait for the first piece of text and between pieces (default 60)"},
        {"upstream-total-timeout", "S", "openai: longest a whole reply or evaluation may take (default 180)"},
        {"auth", "none|tokens|oauth", "who may use the service (default none)"},
        {"tokens-file", "PATH", "tokens: SHA-256 (hex) of one access token per line"},
        {"public-url", "URL", "oauth: this service's origin as browsers reach it"},
        {"data-dir", "PATH", "oauth: folder of the sign-in database"},
        {"database", "URL",
         "oauth: postgresql://… for sign-in state shared by replicas (default: SQLite in --data-dir); "
         "its password in the environment only (QUELVIO_DATABASE or ~/.pgpass)"},
        {"trusted-proxy", "ADDR",
         "a reverse proxy: its connections are not counted per client, and its X-Forwarded-For names the "
         "client for the sign-in limits (repeatable)",
         false, true},
    };
    for (const auto provider : providers) {
        const std::string p(provider);
        specs.push_back({"oauth-" + p + "-client-id", "ID", "oauth: offer sign-in through " + p});
        specs.push_back(
            {"oauth-" + p + "-authorize-url", "URL", "oauth: " + p + "'s authorization endpoint"});
        specs.push_back({"oauth-" + p + "-token-url", "URL", "oauth: " + p + "'s token endpoint"});
        specs.push_back({"oauth-" + p + "-userinfo-url", "URL", "oauth: " + p + "'s userinfo endpoint"});
    }
    specs.push_back({"access-token-seconds", "N", "oauth: life of an access token (default 3600)", true});
    specs.push_back({"greedy-sampling", "", "llama: always the likeliest token (tests)", true});
    specs.push_back({"http-threads", "N", "connections served at once (default 64)"});
    specs.push_back({"connections-per-client", "N", "connections one client address may have open (default 16)"});
    specs.push_back({"request-timeout", "S", "longest a whole request may take to arrive (default 10)"});
    specs.push_back({"exit-with-parent", "", "end when the process that started the service ends"});
    return specs;
}

// Secrets that must not be on the command line, where every user of the machine sees them.
std::map<std::string, std::string> environment_only() {
    std::map<std::string, std::string> secrets = {
        {"openai-key", "QUELVIO_OPENAI_KEY"},
        {"service-token", "QUELVIO_SERVICE_TOKEN"},
        {"signing-secret", "QUELVIO_SIGNING_SECRET"},
    };
    for (const auto provider : providers) {
        std::string upper(provider);
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        secrets["oauth-" + std::string(provider) + "-client-secret"] =
            "QUELVIO_OAUTH_" + upper + "_CLIENT_SECRET";
    }
    return secrets;
}

std::string environment_name(std::string_view option) {
    std::string name = "QUELVIO_";
    for (const char c : option)
        name += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

std::string environment(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value ? value : "";
}

void print_help() {
    std::printf("Usage: %s [OPTION]...\n", program.data());
    std::printf("The practice service: conversation partner, evaluator and sign-in over HTTP.\n\n");
    for (const auto& spec : option_specs()) {
        if (spec.hidden) continue;
        std::string left = "--" + spec.name + (spec.value.empty() ? "" : " " + spec.value);
        std::printf("  %-42s %s\n", left.c_str(), spec.help.c_str());
    }
    std::printf("  %-42s %s\n", "--help", "show this text");
    std::printf("  %-42s %s\n", "--version", "show the version");
    std::printf(
        "\nEvery option may also come from the environment: --openai-url is QUELVIO_OPENAI_URL.\n"
        "Secrets come from the environment only: QUELVIO_SERVICE_TOKEN (auth none),\n"
        "QUELVIO_OPENAI_KEY, QUELVIO_SIGNING_SECRET and QUELVIO_OAUTH_<P>_CLIENT_SECRET (auth oauth).\n");
}

// Option values by name ("port", "oauth-google-client-id"): the command line over the
// environment. Flags hold "1" or "0".
struct CommandLine {
    std::map<std::string, std::string> values;
    std::set<std::string> on_command_line;  // options given as arguments (not only in the environment)
    bool help = false;
    bool version = false;

    std::optional<std::string> get(const std::string& name) const {
        const auto found = values.find(name);
        if (found == values.end()) return std::nullopt;
        return found->second;
    }
    std::string get_or(const std::string& name, std::string fallback) const {
        return get(name).value_or(std::move(fallback));
    }
};

bool flag_value(const std::string& option, std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (text == "1" || text == "true" || text == "yes" || text == "on") return true;
    if (text == "0" || text == "false" || text == "no" || text == "off" || text.empty()) return false;
    throw UsageError(environment_name(option) + " must be 1 or 0, not \"" + text + "\"");
}

CommandLine read_command_line(int argc, char** argv) {
    const auto specs = option_specs();
    const auto secrets = environment_only();
    auto find_spec = [&](std::string_view name) -> const OptionSpec* {
        for (const auto& spec : specs) {
            if (spec.name == name) return &spec;
        }
        return nullptr;
    };

    CommandLine line;
    std::set<std::string> from_environment;  // the command line replaces these, also repeatable ones
    for (const auto& spec : specs) {
        const char* value = std::getenv(environment_name(spec.name).c_str());
        if (!value) continue;
        line.values[spec.name] = spec.value.empty() ? (flag_value(spec.name, value) ? "1" : "0") : value;
        from_environment.insert(spec.name);
    }

    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            line.help = true;
            continue;
        }
        if (argument == "--version") {
            line.version = true;
            continue;
        }
        if (!argument.starts_with("--"))
            throw UsageError("unexpected argument \"" + std::string(argument) + "\"");
        std::string name(argument.substr(2));
        std::optional<std::string> inline_value;
        if (const auto equals = name.find('='); equals != std::string::npos) {
            inline_value = name.substr(equals + 1);
            name.resize(equals);
        }
        if (const auto secret = secrets.find(name); secret != secrets.end()) {
            throw UsageError("--" + name + " is not an option: give the secret in the environment as " +
                             secret->second + ", where other users of the machine cannot read it");
        }
        const OptionSpec* spec = find_spec(name);
        if (!spec) throw UsageError("unknown option --" + name);
        line.on_command_line.insert(name);
        if (spec->value.empty()) {
            if (inline_value) throw UsageError("--" + name + " takes no value");
            line.values[name] = "1";
            continue;
        }
        if (!inline_value) {
            if (i + 1 >= argc) throw UsageError("--" + name + " needs a value (" + spec->value + ")");
            inline_value = argv[++i];
        }
        if (spec->repeatable && line.values.contains(name) && !from_environment.contains(name)) {
            line.values[name] += "," + *inline_value;
            continue;
        }
        from_environment.erase(name);
        line.values[name] = *inline_value;
    }
    return line;
}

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
    if (value.empty()) throw UsageError("--" + name + " is needed " + why);
    return value;
}

// "a, b,,c" → {"a", "b", "c"}
std::vector<std::string> comma_list(std::string_view text) {
    std::vector<std::string> items;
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

std::optional<std::string> public_host_name(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    auto authority = url.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);
    return http::host_header_name(authority);
}

struct Config {
    http::ServerOptions server;
    std::string backend;
    LlamaOptions llama;
    OpenAiOptions openai;
    auth::AuthOptions auth;
    bool exit_with_parent = false;
};

Config make_config(const CommandLine& line) {
    Config config;
    config.server.host = line.get_or("host", "127.0.0.1");
    if (config.server.host.empty()) throw UsageError("--host must not be empty");
    config.server.port = integer(line, "port", 8080, 0, 65535);
    config.server.threads = integer(line, "http-threads", 64, 8, 4096);
    config.server.connections_per_client =
        static_cast<std::size_t>(integer(line, "connections-per-client", 16, 1, 4096));
    config.server.request_timeout = std::chrono::seconds(integer(line, "request-timeout", 10, 1, 3600));
    config.exit_with_parent = line.get_or("exit-with-parent", "0") == "1";

    config.backend = choice(line, "backend", "llama", {"llama", "openai"});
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
        config.llama.state_max_bytes =
            static_cast<std::uint64_t>(integer(line, "state-max-mb", 512, 1, 1 << 20)) << 20;
        config.llama.greedy_sampling = line.get_or("greedy-sampling", "0") == "1";
    } else {
        config.openai.base_url = required(line, "openai-url", "with --backend openai");
        config.openai.model = required(line, "openai-model", "with --backend openai");
        config.openai.api_key = environment("QUELVIO_OPENAI_KEY");
        const auto schema = choice(line, "openai-json-schema", "auto", {"auto", "on", "off"});
        config.openai.json_schema = schema == "on"    ? OpenAiOptions::JsonSchema::on
                                    : schema == "off" ? OpenAiOptions::JsonSchema::off
                                                      : OpenAiOptions::JsonSchema::auto_;
        config.openai.timeout_seconds = integer(line, "upstream-timeout", 60, 1, 3600);
        config.openai.total_timeout_seconds = integer(line, "upstream-total-timeout", 180, 1, 24 * 3600);
        config.openai.context_tokens = context;
    }

    auto& auth = config.auth;
    const auto mode = choice(line, "auth", "none", {"none", "tokens", "oauth"});
    auth.mode = mode == "tokens"  ? auth::AuthOptions::Mode::tokens
                : mode == "oauth" ? auth::AuthOptions::Mode::oauth
                                  : auth::AuthOptions::Mode::none;
    auth.listens_on_loopback_only = http::is_loopback_address(config.server.host);
    auth.service_token = environment("QUELVIO_SERVICE_TOKEN");
    auth.tokens_file = line.get_or("tokens-file", "");
    auth.public_url = line.get_or("public-url", "");
    auth.signing_secret = environment("QUELVIO_SIGNING_SECRET");
    auth.data_dir = line.get_or("data-dir", "");
    auth.database = line.get_or("database", "");
    if (line.on_command_line.contains("database") && auth::database_url_has_password(auth.database)) {
        throw UsageError(
            "--database holds a password, which other users of the machine can read on the command line: give "
            "the URL as QUELVIO_DATABASE in the environment, or the password in ~/.pgpass (PGPASSFILE)");
    }
    // Behind a proxy on this machine, requests come to loopback under the public name.
    if (const auto name = public_host_name(auth.public_url)) config.server.extra_host_names.push_back(*name);
    auth.access_token_seconds =
        integer(line, "access-token-seconds", auth.access_token_seconds, 1, 7 * 24 * 3600);
    auth.trusted_proxies = comma_list(line.get_or("trusted-proxy", ""));
    try {
        (void)auth::TrustedProxies(auth.trusted_proxies);
    } catch (const std::runtime_error& error) {
        throw UsageError(error.what());
    }
    config.server.trusted_proxies = auth.trusted_proxies;
    for (const auto provider : providers) {
        const std::string prefix = "oauth-" + std::string(provider) + "-";
        auth::ProviderConfig config_of_provider;
        config_of_provider.name = provider;
        config_of_provider.client_id = line.get_or(prefix + "client-id", "");
        config_of_provider.authorize_url = line.get_or(prefix + "authorize-url", "");
        config_of_provider.token_url = line.get_or(prefix + "token-url", "");
        config_of_provider.userinfo_url = line.get_or(prefix + "userinfo-url", "");
        if (config_of_provider.client_id.empty()) {
            for (const auto* endpoint : {"authorize-url", "token-url", "userinfo-url"}) {
                if (line.get(prefix + endpoint)) {
                    throw UsageError("--" + prefix + endpoint + " needs --" + prefix + "client-id");
                }
            }
            continue;
        }
        config_of_provider.client_secret = environment(environment_only().at(prefix + "client-secret"));
        auth.providers.push_back(std::move(config_of_provider));
    }
    return config;
}

void log_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

std::string url_host(const std::string& host) {
    return host.find(':') != std::string::npos && !host.starts_with('[') ? "[" + host + "]" : host;
}

// Once the last generation of a busy spell ends, hands the memory that its threads freed
// back to the system: each HTTP thread keeps an allocator arena of its own, which would
// otherwise hold a burst's peak for the rest of the run.
void give_back_memory_when_idle(const Backend& backend, bool& was_busy) {
    const bool busy = backend.health().active > 0;
#ifdef __GLIBC__
    if (was_busy && !busy) malloc_trim(0);
#endif
    was_busy = busy;
}

// Waits for SIGTERM or SIGINT (blocked in every thread, so they queue for this one) and,
// with `parent`, for the parent process to end; then stops the server.
void watch_for_the_end(std::stop_token stop, http::ServiceServer& server, const Backend& backend,
                       sigset_t signals, std::optional<pid_t> parent) {
    const timespec tick{0, 200'000'000};
    bool was_busy = false;
    while (!stop.stop_requested()) {
        siginfo_t info{};
        const int received = sigtimedwait(&signals, &info, &tick);
        std::string why;
        if (received > 0) {
            why = received == SIGINT ? "SIGINT" : "SIGTERM";
        } else if (parent && getppid() != *parent) {
            why = "the parent process ended";
        } else {
            give_back_memory_when_idle(backend, was_busy);
            continue;
        }
        log_line(std::string(program) + ": stopping (" + why + ")");
        server.stop();
        // A second signal ends the process at once.
        pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
        return;
    }
}

std::unique_ptr<Backend> make_backend(const Config& config) {
    if (config.backend == "llama") return make_llama_backend(config.llama);
    return make_openai_backend(config.openai);
}

int run(const Config& config) {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    // Before any thread starts, so that every thread inherits the mask.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::optional<pid_t> parent;
    if (config.exit_with_parent) {
        parent = getppid();
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The parent may have ended before the line above took effect.
        if (getppid() != *parent) return 0;
    }

    std::unique_ptr<auth::Authenticator> authenticator;
    try {
        authenticator = auth::make_authenticator(config.auth);
    } catch (const std::exception& error) {
        log_line(std::string(program) + ": " + error.what());
        return 2;
    }
    auto backend = make_backend(config);

    http::ServerOptions server_options = config.server;
    server_options.log = log_line;
    http::ServiceServer server(*backend, *authenticator, server_options);
    if (const auto error = server.bind()) {
        log_line(std::string(program) + ": " + *error);
        return 1;
    }
    const std::string address =
        "http://" + url_host(config.server.host) + ":" + std::to_string(server.port());
    std::printf("listening %s\n", address.c_str());
    std::fflush(stdout);
    log_line(std::string(program) + " " + QUELVIO_SERVICE_VERSION + " at " + address + " (backend " +
             config.backend + ")");

    {
        std::jthread watcher(watch_for_the_end, std::ref(server), std::cref(*backend), stop_signals, parent);
        server.run();
    }
    log_line(std::string(program) + ": stopped");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The tensor library would otherwise attach a debugger to print a backtrace on abort.
    setenv("GGML_NO_BACKTRACE", "1", 1);
    try {
        const CommandLine line = read_command_line(argc, argv);
        if (line.help) {
            print_help();
            return 0;
        }
        if (line.version) {
            std::printf("%s %s\n", program.data(), QUELVIO_SERVICE_VERSION);
            return 0;
        }
        return run(make_config(line));
    } catch (const UsageError& error) {
        std::fprintf(stderr, "%s: %s (see --help)\n", program.data(), error.what());
        return 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", program.data(), error.what());
        return 1;
    }
}
