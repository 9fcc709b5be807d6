#include <httplib.h>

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
    throw std::runtime_error("unknown sign-in mode");
}

void add_not_found_routes(httplib::Server& server) {
    Handler not_found = guarded([](const httplib::Request& request, httplib::Response& response) {
        reply_error(response, 404, "not_found", "this service offers no sign-in at " + request.path);
    });
    server.Get(R"(/auth/.*)", not_found);
    server.Post(R"(/auth/.*)", not_found);
}

}  // namespace quelvio::service::auth
