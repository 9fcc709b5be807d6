#pragma once
// The shell's own commands: the application's identity, the default browser, the
// deep links of the last opening and the credential store.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bridge/command.hpp"
#include "deep_links.hpp"
#include "platform/platform.hpp"

namespace quelvio {

struct ShellFacilities {
    std::string service_url;
    // Asks the system to open a URL; returns the system's error text on failure.
    std::function<std::optional<std::string>(const std::string& url)> open_url;
    DeepLinks& deep_links;
    platform::CredentialStore& credentials;
    // Shortens the page's 45 s limit on a turn's requests (tests only); told by app_config.
    std::optional<std::int64_t> turn_time_limit_ms = std::nullopt;
};

// Credential keys belong to the application: "quelvio." and at least one more character.
bool is_credential_key(std::string_view key);

std::vector<Command> shell_commands(ShellFacilities& shell);

}  // namespace quelvio
