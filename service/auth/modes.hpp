#pragma once
// One maker per mode; make_authenticator picks. Each throws std::runtime_error with a
// text for the operator when its part of the options is unusable.
#include <memory>

#include "auth/authenticator.hpp"

namespace quelvio::service::auth {

std::unique_ptr<Authenticator> make_none_authenticator(const AuthOptions& options);
std::unique_ptr<Authenticator> make_tokens_authenticator(const AuthOptions& options);
std::unique_ptr<Authenticator> make_oauth_authenticator(const AuthOptions& options);

// /auth/* for the modes without providers: 404 JSON, so the application learns there is
// no sign-in here rather than some other error.
void add_not_found_routes(httplib::Server& server);

}  // namespace quelvio::service::auth
