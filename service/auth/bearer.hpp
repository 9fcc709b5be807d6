#pragma once
#include <string_view>

namespace quelvio::service::auth {

// The token of an `Authorization: Bearer <token>` value (scheme in any case); empty when
// the value is absent, of another scheme, or carries no token.
std::string_view bearer_token(std::string_view authorization_header);

}  // namespace quelvio::service::auth
