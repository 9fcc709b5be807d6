#include "shell_commands.hpp"

#include <nlohmann/json.hpp>

#include "bridge/json_text.hpp"
#include "platform/navigation.hpp"
#include "shell/app_identity.hpp"
#include "shell/url_policy.hpp"

namespace quelvio {

namespace {

constexpr std::string_view kCredentialPrefix = "quelvio.";

Reply app_config(const ShellFacilities& shell) {
    nlohmann::ordered_json config = {{"name", kProductName},
                                     {"version", kVersion},
                                     {"identifier", kIdentifier},
                                     {"serviceUrl", shell.service_url}};
    if (shell.turn_time_limit_ms) config["turnTimeLimitMs"] = *shell.turn_time_limit_ms;
    return Reply::ok(config.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

Reply open_url(const ShellFacilities& shell, const std::string& url) {
    if (!is_allowed_external_url(url)) {
        std::string scheme = platform::uri_scheme(url);
        return Reply::error("URL not allowed: " + (scheme.empty() ? std::string("no scheme") : scheme));
    }
    if (auto error = shell.open_url(url)) return Reply::error(*error);
    return Reply::null();
}

Reply current_deep_links(const ShellFacilities& shell) {
    auto links = shell.deep_links.current();
    if (!links) return Reply::null();
    return Reply::ok(json_string_array(*links));
}

// The store takes C strings: a NUL would silently cut the key or the value.
std::optional<Reply> refuse_key(const std::string& key) {
    if (key.find('\0') != std::string::npos)
        return Reply::error("credential key must not contain a NUL character");
    if (is_credential_key(key)) return std::nullopt;
    return Reply::error("credential key not allowed: " + key);
}

std::optional<Reply> refuse_value(const std::string& value) {
    if (value.find('\0') == std::string::npos) return std::nullopt;
    return Reply::error("credential value must not contain a NUL character");
}

// Store errors are passed on as they are; values never appear in any text.
Reply credential_get(ShellFacilities& shell, const std::string& key) {
    if (auto refused = refuse_key(key)) return *refused;
    auto stored = shell.credentials.lookup(key);
    if (!stored.ok()) return Reply::error(stored.error());
    if (!stored.get()) return Reply::null();
    return Reply::ok(json::quote(*stored.get()));
}

Reply credential_set(ShellFacilities& shell, const std::string& key, const std::string& value) {
    if (auto refused = refuse_key(key)) return *refused;
    if (auto refused = refuse_value(value)) return *refused;
    if (auto error = shell.credentials.store(key, value)) return Reply::error(*error);
    return Reply::null();
}

Reply credential_remove(ShellFacilities& shell, const std::string& key) {
    if (auto refused = refuse_key(key)) return *refused;
    if (auto error = shell.credentials.clear(key)) return Reply::error(*error);
    return Reply::null();
}

// The commands' arguments, declared and read through the same objects.
constexpr TextArg url{"url"};
constexpr TextArg key{"key"};  // a credential's name
constexpr TextArg value{"value"};

}  // namespace

bool is_credential_key(std::string_view key) {
    return key.size() > kCredentialPrefix.size() &&
           key.substr(0, kCredentialPrefix.size()) == kCredentialPrefix;
}

std::vector<Command> shell_commands(ShellFacilities& shell) {
    std::vector<Command> commands;
    commands.push_back({"app_config", RunOn::command_thread, {}, [&shell](const Args&, AppHandle&) {
                            return app_config(shell);
                        }});
    // The system may take a moment to accept the request; the page does not wait on
    // the command thread meanwhile.
    commands.push_back({"open_url", RunOn::worker_pool, {url}, [&shell](const Args& args, AppHandle&) {
                            return open_url(shell, args[url]);
                        }});
    commands.push_back({"current_deep_links", RunOn::command_thread, {}, [&shell](const Args&, AppHandle&) {
                            return current_deep_links(shell);
                        }});
    // A keyring can be slow or locked: these run on a queue of their own, each bounded by
    // the store's own time limit, so a keyring that does not answer never holds the
    // workers `open_url` and the model commands use.
    commands.push_back({"credential_get", RunOn::own_queue, {key}, [&shell](const Args& args, AppHandle&) {
                            return credential_get(shell, args[key]);
                        }});
    commands.push_back(
        {"credential_set", RunOn::own_queue, {key, value}, [&shell](const Args& args, AppHandle&) {
             return credential_set(shell, args[key], args[value]);
         }});
    commands.push_back({"credential_remove", RunOn::own_queue, {key}, [&shell](const Args& args, AppHandle&) {
                            return credential_remove(shell, args[key]);
                        }});
    return commands;
}

}  // namespace quelvio
