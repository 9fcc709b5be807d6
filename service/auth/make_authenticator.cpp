#include <iostream>

#include "auth/modes.hpp"
#include "auth/replies.hpp"

namespace quelvio::service::auth {

std::unique_ptr<Authenticator> make_authenticator(const AuthOptions& options) {
    switch (options.mode) {
        case AuthOptions::Mode::none:
            return make_none_authenticator(options);
        case AuthOptions::Mode::tokens:
            return make_tokens_authenticator(options);
        case AuthOptions::Mode::oauth:
            return make_oauth_authenticator(options);
    }
    // Reached only when the mode holds a value outside the three enumerators.
    throw std::runtime_error("unknown sign-in mode");
}

void answer_auth_request(const Router& routes, const HttpRequest& request, HttpResponse& response) {
    try {
        if (!routes.route(request, response)) {
            reply_error(response, 404, "not_found", "this service offers no sign-in at " + request.path);
        }
    } catch (const std::exception& error) {
        std::cerr << "auth: " << request.method << ' ' << request.path << " failed: " << error.what() << '\n';
        reply_error(response, 500, "internal", "sign-in failed on the server");
    } catch (...) {
        // Exceptions not derived from std::exception get the same 500, but no reason in the log.
        std::cerr << "auth: " << request.method << ' ' << request.path << " failed\n";
        reply_error(response, 500, "internal", "sign-in failed on the server");
    }
}

}  // namespace quelvio::service::auth
