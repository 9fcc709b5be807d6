#pragma once
// One maker per mode; make_authenticator picks. Each throws std::runtime_error with a
// text for the operator when its part of the options is unusable.
#include <memory>

#include "auth/authenticator.hpp"
#include "auth/router.hpp"

namespace quelvio::service::auth {

std::unique_ptr<Authenticator> make_none_authenticator(const AuthOptions& options);
std::unique_ptr<Authenticator> make_tokens_authenticator(const AuthOptions& options);
std::unique_ptr<Authenticator> make_oauth_authenticator(const AuthOptions& options);

// Answers an /auth/* request with the first of `routes` that matches it, else 404 JSON (so
// the application learns there is no sign-in here rather than some other error: the modes
// without providers have no routes). Nothing thrown leaves it: the client gets a 500 and
// the log the reason.
void answer_auth_request(const Router& routes, const HttpRequest& request, HttpResponse& response);

}  // namespace quelvio::service::auth
