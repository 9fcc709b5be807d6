// `none`: the application started this service on the loopback interface and handed it
// a per-start secret; only requests bearing that secret get in.
#include <stdexcept>

#include "auth/bearer.hpp"
#include "auth/crypto.hpp"
#include "auth/modes.hpp"

namespace quelvio::service::auth {

namespace {

class NoneAuthenticator final : public Authenticator {
public:
    explicit NoneAuthenticator(std::string_view token) : m_token_digest(sha256(token)) {}

    bool allows(std::string_view authorization_header) const override {
        std::string_view token = bearer_token(authorization_header);
        // Digests have one length whatever was sent, so the compare leaks nothing of the secret.
        return !token.empty() && equal_in_constant_time(sha256(token), m_token_digest);
    }

    OfferedProviders providers() const override { return {}; }

    void handle(const HttpRequest& request, HttpResponse& response) override {
        answer_auth_request(Router(), request, response);
    }

private:
    std::string m_token_digest;
};

}  // namespace

std::unique_ptr<Authenticator> make_none_authenticator(const AuthOptions& options) {
    if (!options.listens_on_loopback_only) {
        throw std::runtime_error(
            "--auth none is only for a service on this machine: listen on 127.0.0.1, or use --auth tokens or "
            "oauth");
    }
    if (options.service_token.empty()) {
        throw std::runtime_error("--auth none needs the per-start secret in QUELVIO_SERVICE_TOKEN");
    }
    return std::make_unique<NoneAuthenticator>(options.service_token);
}

}  // namespace quelvio::service::auth
