/*
 * Defines the option table, the secrets that may only come from the environment, the variable
 * names and the --help text, and parses both sources into a CommandLine. read_command_line first
 * loads every option whose variable is set, then walks the arguments. An option given as an
 * argument replaces its environment value, and a repeatable one appends only to earlier arguments.
 * Secret names are checked before the option table, so a secret given as an argument fails with
 * the name of its variable. Flags end up as "1" or "0" from either source.
 */
#include "program/command_line.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace quelvio::service::program {

namespace {

// Only environment text reaches this, since flags take no value as arguments, so the error names
// the variable. The usual yes/no spellings are accepted after lowercasing, and an empty variable
// counts as off.
bool flag_value(const std::string& option, std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (text == "1" || text == "true" || text == "yes" || text == "on") return true;
    if (text == "0" || text == "false" || text == "no" || text == "off" || text.empty()) return false;
    throw UsageError(environment_name(option) + " must be 1 or 0, not \"" + text + "\"");
}

// One line of --help: the option in a column of its own, then what it does.
std::string help_line(const std::string& left, const std::string& help) {
    // snprintf cuts a line longer than 511 bytes instead of overflowing. The option column is
    // padded to 42 characters so the help texts line up.
    char line[512];
    std::snprintf(line, sizeof line, "  %-42s %s\n", left.c_str(), help.c_str());
    return line;
}

}  // namespace

std::optional<std::string> process_environment(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    // Only an unset variable is absent; a variable set to nothing yields an empty string.
    if (!value) return std::nullopt;
    return value;
}

std::vector<OptionSpec> option_specs() {
    // This order is the order of --help. The trusted-proxy entry's trailing false, true leaves it
    // visible and makes it the only repeatable option.
    std::vector<OptionSpec> specs = {
        {"host", "H", "address to listen on (default 127.0.0.1)"},
        {"port", "N", "port; 0 picks a free one (default 8080)"},
        {"backend", "llama|openai", "where replies come from (default llama)"},
        {"model", "PATH", "llama: the GGUF file"},
        {"threads", "N", "llama: CPU threads (default: the physical cores)"},
        {"context", "N", "tokens of context per conversation (default 4096)"},
        {"parallel", "N", "llama: sequences decoded together (default 4)"},
        {"prompt-cache", "on|off",
         "llama: keep what each sequence has read for the next request (default on)"},
        {"reply-first", "auto|on|off",
         "llama: evaluations wait while a reply is on its way (default auto: on below 4 threads)"},
        {"state-dir", "PATH", "llama: folder where finished conversations are kept across restarts"},
        {"state-max-mb", "N", "llama: most megabytes the state folder may hold (default 512)"},
        {"openai-url", "URL", "openai: base URL, e.g. http://127.0.0.1:8000/v1"},
        {"openai-model", "NAME", "openai: model name"},
        {"openai-json-schema", "auto|on|off", "openai: ask for the evaluation's JSON schema (default auto)"},
        {"upstream-timeout", "S",
         "openai: longest wait for the first piece of text and between pieces (default 60)"},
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
    // Each provider gets four options: "google" gives --oauth-google-client-id, -authorize-url,
    // -token-url and -userinfo-url.
    for (const auto provider : provider_names) {
        const std::string p(provider);
        specs.push_back({"oauth-" + p + "-client-id", "ID", "oauth: offer sign-in through " + p});
        specs.push_back(
            {"oauth-" + p + "-authorize-url", "URL", "oauth: " + p + "'s authorization endpoint"});
        specs.push_back({"oauth-" + p + "-token-url", "URL", "oauth: " + p + "'s token endpoint"});
        specs.push_back({"oauth-" + p + "-userinfo-url", "URL", "oauth: " + p + "'s userinfo endpoint"});
    }
    // The trailing true sets hidden, so this option and greedy-sampling stay out of --help but are
    // still parsed and read from the environment.
    specs.push_back({"access-token-seconds", "N", "oauth: life of an access token (default 3600)", true});
    specs.push_back({"greedy-sampling", "", "llama: always the likeliest token (tests)", true});
    specs.push_back({"http-threads", "N", "connections served at once (default 64)"});
    specs.push_back(
        {"connections-per-client", "N", "connections one client address may have open (default 16)"});
    specs.push_back({"request-timeout", "S", "longest a whole request may take to arrive (default 10)"});
    specs.push_back({"exit-with-parent", "", "end when the process that started the service ends"});
    return specs;
}

std::map<std::string, std::string> environment_only() {
    std::map<std::string, std::string> secrets = {
        {"openai-key", "QUELVIO_OPENAI_KEY"},
        {"service-token", "QUELVIO_SERVICE_TOKEN"},
        {"signing-secret", "QUELVIO_SIGNING_SECRET"},
    };
    // Each provider's secret gets its own variable: "yandex" maps --oauth-yandex-client-secret to
    // QUELVIO_OAUTH_YANDEX_CLIENT_SECRET.
    for (const auto provider : provider_names) {
        std::string upper(provider);
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        secrets["oauth-" + std::string(provider) + "-client-secret"] =
            "QUELVIO_OAUTH_" + upper + "_CLIENT_SECRET";
    }
    return secrets;
}

std::string environment_name(std::string_view option) {
    std::string name = "QUELVIO_";
    // Dashes become underscores and letters become upper case: "state-max-mb" gives
    // QUELVIO_STATE_MAX_MB.
    for (const char c : option)
        name += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

std::string help_text() {
    std::string text = "Usage: " + std::string(program_name) + " [OPTION]...\n";
    text += "The practice service: conversation partner, evaluator and sign-in over HTTP.\n\n";
    for (const auto& spec : option_specs()) {
        // Hidden options are skipped, and flags show no value name after the option.
        if (spec.hidden) continue;
        text += help_line("--" + spec.name + (spec.value.empty() ? "" : " " + spec.value), spec.help);
    }
    text += help_line("--help", "show this text");
    text += help_line("--version", "show the version");
    text +=
        "\nEvery option may also come from the environment: --openai-url is QUELVIO_OPENAI_URL.\n"
        "Secrets come from the environment only: QUELVIO_SERVICE_TOKEN (auth none),\n"
        "QUELVIO_OPENAI_KEY, QUELVIO_SIGNING_SECRET and QUELVIO_OAUTH_<P>_CLIENT_SECRET (auth oauth).\n";
    return text;
}

std::optional<std::string> CommandLine::get(const std::string& name) const {
    const auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
}

std::string CommandLine::get_or(const std::string& name, std::string fallback) const {
    return get(name).value_or(std::move(fallback));
}

CommandLine read_command_line(const std::vector<std::string>& arguments, const Environment& environment) {
    const auto specs = option_specs();
    const auto secrets = environment_only();
    // The returned pointer points into specs, which outlives every use within this call.
    auto find_spec = [&](std::string_view name) -> const OptionSpec* {
        for (const auto& spec : specs) {
            if (spec.name == name) return &spec;
        }
        return nullptr;
    };

    CommandLine line;
    std::set<std::string> from_environment;  // the command line replaces these, also repeatable ones
    for (const auto& spec : specs) {
        // Flag values from the environment are checked here, so a bad QUELVIO_EXIT_WITH_PARENT
        // fails even when the flag is also given as an argument.
        const auto value = environment(environment_name(spec.name));
        if (!value) continue;
        line.values[spec.name] = spec.value.empty() ? (flag_value(spec.name, *value) ? "1" : "0") : *value;
        from_environment.insert(spec.name);
    }

    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        // Help and version are only recorded and parsing carries on, so a later bad argument is
        // still reported instead of the help.
        if (argument == "--help" || argument == "-h") {
            line.help = true;
            continue;
        }
        if (argument == "--version") {
            line.version = true;
            continue;
        }
        // A lone "-" and plain words are rejected as well.
        if (!argument.starts_with("--"))
            throw UsageError("unexpected argument \"" + std::string(argument) + "\"");
        std::string name(argument.substr(2));
        std::optional<std::string> inline_value;
        if (const auto equals = name.find('='); equals != std::string::npos) {
            inline_value = name.substr(equals + 1);
            name.resize(equals);
        }
        // Checked before the option table, so --openai-key=... is refused with the variable to use
        // instead of being reported as unknown.
        if (const auto secret = secrets.find(name); secret != secrets.end()) {
            throw UsageError("--" + name + " is not an option: give the secret in the environment as " +
                             secret->second + ", where other users of the machine cannot read it");
        }
        const OptionSpec* spec = find_spec(name);
        if (!spec) throw UsageError("unknown option --" + name);
        // Recorded before the value is checked. config.cpp relies on this set to tell an argument
        // apart from a variable.
        line.on_command_line.insert(name);
        // A flag given as an argument is always on; "--exit-with-parent=0" is an error, so only
        // omitting the argument leaves an environment "0" in place.
        if (spec->value.empty()) {
            if (inline_value) throw UsageError("--" + name + " takes no value");
            line.values[name] = "1";
            continue;
        }
        if (!inline_value) {
            // The next argument is taken whatever it looks like: "--host --port" makes "--port"
            // the host.
            if (i + 1 >= arguments.size())
                throw UsageError("--" + name + " needs a value (" + spec->value + ")");
            inline_value = arguments[++i];
        }
        // With QUELVIO_TRUSTED_PROXY=a, "--trusted-proxy b --trusted-proxy c" gives "b,c". The
        // first use replaces the environment value and clears it from from_environment, and the
        // second use appends. For options that are not repeatable, the last use wins.
        if (spec->repeatable && line.values.contains(name) && !from_environment.contains(name)) {
            line.values[name] += "," + *inline_value;
            continue;
        }
        from_environment.erase(name);
        line.values[name] = *inline_value;
    }
    return line;
}

}  // namespace quelvio::service::program
