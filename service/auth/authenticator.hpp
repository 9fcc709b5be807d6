#pragma once
// Who may use /chat and /evaluate, and the /auth/* routes of the sign-in flow.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "message/http_message.hpp"

namespace quelvio::service::auth {

struct ProviderConfig {
    std::string name;  // "apple", "google" or "yandex"
    std::string client_id;
    std::string client_secret;
    std::string authorize_url;  // built-in defaults for the real providers; tests point them at loopback
    std::string token_url;
    std::string userinfo_url;  // may be empty: the email then comes from the token answer's id_token
    std::string scope;
};

struct AuthOptions {
    enum class Mode { none, tokens, oauth };
    Mode mode = Mode::none;
    bool listens_on_loopback_only = true;   // `none` is refused otherwise
    std::string service_token;              // none: the per-start secret the starter passes in
    std::string tokens_file;                // tokens: one SHA-256 (hex) of an access token per line
    std::string public_url;                 // oauth: this service's origin as browsers reach it
    std::vector<ProviderConfig> providers;  // oauth: the offered providers
    std::string signing_secret;             // oauth: key of the access tokens, the same on every replica
    std::string data_dir;                   // oauth: folder of the SQLite database (tickets, refresh tokens)
    std::string database;                   // oauth: a postgresql:// URL in place of that file (replicas)
    std::string app_callback = "quelvio://auth/callback";
    int access_token_seconds = 3600;
    int refresh_token_seconds = 30 * 24 * 3600;
    int ticket_seconds = 120;
    // oauth: peers whose X-Forwarded-For names the client (reverse proxies), as addresses.
    std::vector<std::string> trusted_proxies;
    // oauth: per client address, /auth/<p>/start and /auth/exchange (with /auth/refresh)
    // each take `burst` requests at once, then one every `refill_ms`.
    int sign_in_burst = 30;
    int sign_in_refill_ms = 2000;
    // oauth: pending sign-ins kept at most; beyond, the busiest client's oldest go first.
    int most_pending_sign_ins = 10000;
};

struct OfferedProviders {
    bool apple = false;
    bool google = false;
    bool yandex = false;
};

class Authenticator {
public:
    virtual ~Authenticator() = default;
    // Whether a request carrying this Authorization header value (empty when absent) may
    // use /chat and /evaluate.
    virtual bool allows(std::string_view authorization_header) const = 0;
    virtual OfferedProviders providers() const = 0;
    // Answers a GET, HEAD or POST under /auth/ (the HTTP side routes them all here). Every
    // mode answers them; only oauth offers providers. Nothing thrown leaves it.
    virtual void handle(const HttpRequest& request, HttpResponse& response) = 0;
};

// Throws std::runtime_error with a text for the person running the service when the
// options do not make a usable configuration (no token in `none`, `none` off loopback,
// an unreadable tokens file, oauth without a signing secret, …).
std::unique_ptr<Authenticator> make_authenticator(const AuthOptions& options);

}  // namespace quelvio::service::auth
