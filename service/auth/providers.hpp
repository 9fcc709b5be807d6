#pragma once
// What differs between the providers: built-in endpoints and scopes, how the sign-in
// page is asked for, and where the answer keeps the email.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "auth/authenticator.hpp"

namespace quelvio::service::auth {

// The provider's built-in endpoints and scope in every field left empty; none for a
// provider we do not know.
std::optional<ProviderConfig> with_builtin_endpoints(ProviderConfig config);

// Where /auth/<p>/start sends the browser.
std::string authorize_url(const ProviderConfig& provider, std::string_view redirect_uri,
                          std::string_view state, std::string_view code_challenge);

// The Authorization header value for the userinfo request.
std::string userinfo_authorization(const ProviderConfig& provider, std::string_view access_token);

struct EmailResult {
    std::string email;
    std::string error;  // set when there is no usable email
};

EmailResult email_from_userinfo(const ProviderConfig& provider, const nlohmann::json& userinfo);

// The id_token came to us straight from the token endpoint over TLS, so its signature
// adds nothing (OpenID Connect Core 3.1.3.7); its audience and expiry are still checked.
EmailResult email_from_id_token(std::string_view id_token, std::string_view client_id, std::int64_t now);

}  // namespace quelvio::service::auth
