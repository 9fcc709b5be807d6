#pragma once
// Access tokens that any replica holding the signing key can check without shared state:
// "v1." base64url(JSON payload) "." base64url(HMAC-SHA256 over everything before it).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelvio::service::auth {

struct AccessClaims {
    std::string email;            // "sub"
    std::int64_t expires_at = 0;  // "exp", Unix seconds; valid while now < exp
    std::string id;               // "jti"
};

std::string sign_access_token(const AccessClaims& claims, std::string_view key);

// None for anything but an unexpired token signed with `key` in exactly this format.
std::optional<AccessClaims> verify_access_token(std::string_view token, std::string_view key,
                                                std::int64_t now);

}  // namespace quelvio::service::auth
