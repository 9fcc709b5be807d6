// `oauth`: sign-in through the providers in the learner's browser, a one-time ticket
// back to the application through its deep link, then signed access tokens.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "auth/access_token.hpp"
#include "auth/auth_store.hpp"
#include "auth/bearer.hpp"
#include "auth/client_address.hpp"
#include "auth/crypto.hpp"
#include "auth/modes.hpp"
#include "auth/pkce.hpp"
#include "auth/provider_client.hpp"
#include "auth/providers.hpp"
#include "auth/rate_limiter.hpp"
#include "auth/replies.hpp"
#include "auth/url.hpp"

namespace quelvio::service::auth {

namespace {

// make_oauth_authenticator refuses signing secrets shorter than this. The check counts raw bytes
// of the secret, not decoded characters.
constexpr std::size_t shortest_signing_secret = 32;
// Long enough for a provider's own sign-in with a second factor.
constexpr std::int64_t sign_in_seconds = 600;
// Passed as the time limit to each post_form and get_json call to a provider. A single callback
// may make two such calls: the token request and then userinfo.
constexpr std::chrono::seconds provider_time_limit{15};

// Whole seconds of wall-clock time since the Unix epoch. Every expiry handed to the store and to
// verify_access_token is counted on this scale.
std::int64_t now_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string trimmed_origin(std::string url) {
    while (url.ends_with('/')) url.pop_back();
    return url;
}

// A body's string field, or empty when the body is not a JSON object holding one.
std::string string_field(const std::string& body, const char* name) {
    // Parsing with exceptions off turns malformed JSON into a discarded value, which is not an
    // object. Missing, malformed and non-string fields therefore all read as empty.
    nlohmann::json json = nlohmann::json::parse(body, nullptr, false);
    if (!json.is_object()) return {};
    auto field = json.find(name);
    return field != json.end() && field->is_string() ? field->get<std::string>() : std::string();
}

// The application's proof that a ticket comes back to the one that started its sign-in:
// the S256 challenge on the start URL, the verifier beside the ticket at the exchange.
constexpr const char* app_challenge_param = "code_challenge";
constexpr const char* app_challenge_method_param = "code_challenge_method";
// The field of the /auth/exchange body that carries the application's PKCE verifier.
constexpr const char* app_verifier_field = "codeVerifier";

// The start's challenge: empty when none was sent (an application that sends none keeps
// working as before); none when one was sent but is not an S256 challenge.
std::optional<std::string> app_challenge_of(const HttpRequest& request) {
    // A missing parameter gives an engaged empty string, not none, so start still proceeds and
    // stores an empty challenge.
    if (!request.has_param(app_challenge_param)) return std::string();
    std::string challenge = request.param(app_challenge_param);
    std::optional<std::string> digest = base64url_decode(challenge);
    // An S256 challenge is the unpadded base64url of a 32-byte SHA-256, which is 43 characters. A
    // padded 44-character form fails to decode, and a method other than exactly "S256" is refused
    // even when the challenge itself is well formed.
    if (request.param(app_challenge_method_param) != "S256" || !digest || digest->size() != 32)
        return std::nullopt;
    return challenge;
}

// A sign-in runs through the routes in order: start stores a pending sign-in under a random state
// and redirects to the provider. callback takes that state, trades the provider's code for an
// email and stores a one-time ticket. exchange redeems the ticket for an access token and a
// refresh token. refresh and logout then work on the refresh token. All of them share m_store, and
// allows checks access tokens against the signing secret and the store.
class OAuthAuthenticator final : public Authenticator {
public:
    OAuthAuthenticator(const AuthOptions& options, std::map<std::string, ProviderConfig> providers,
                       TrustedProxies proxies)
        : m_options(options),
          m_public_url(trimmed_origin(options.public_url)),
          m_providers(std::move(providers)),
          m_store(open_auth_store(options.database, options.data_dir)),
          m_proxies(std::move(proxies)),
          m_start_limit(options.sign_in_burst, std::chrono::milliseconds(options.sign_in_refill_ms)),
          m_token_limit(options.sign_in_burst, std::chrono::milliseconds(options.sign_in_refill_ms)) {
        // From here on, m_providers with its endpoints filled in is the only source of providers,
        // and the copied raw list in m_options is emptied.
        m_options.providers.clear();
        // The route lambdas capture this, so the object must stay where it was built.
        // make_oauth_authenticator keeps it behind a unique_ptr.
        add_routes();
        std::cerr << "auth: sign-in database " << m_store->description() << '\n';
    }

    // A bearer token passes three checks in turn: the token must be present, its signature and
    // expiry must verify, and the store must not deny its id. The id is the access_token_id made
    // by new_tokens.
    bool allows(std::string_view authorization_header) const override {
        std::string_view token = bearer_token(authorization_header);
        if (token.empty()) return false;
        const std::int64_t now = now_seconds();
        std::optional<AccessClaims> claims = verify_access_token(token, m_options.signing_secret, now);
        if (!claims) return false;
        try {
            return !m_store->access_token_denied(claims->id, now);
        } catch (const std::exception& error) {
            // Whether it was ended cannot be told: refuse rather than let an ended one in.
            std::cerr << "auth: checking an access token failed: " << error.what() << '\n';
            return false;
        }
    }

    // The three flags come in the order apple, google, yandex, each true only when that provider
    // survived offered_providers.
    OfferedProviders providers() const override {
        return {m_providers.contains("apple"), m_providers.contains("google"),
                m_providers.contains("yandex")};
    }

    void handle(const HttpRequest& request, HttpResponse& response) override {
        answer_auth_request(m_routes, request, response);
    }

private:
    // The ([a-z]+) group captures the provider name. An unknown name still matches the route and
    // is answered 404 by the handler. start is GET only, while the callback handler serves both
    // GET and POST and reads its values through request.param.
    void add_routes() {
        m_routes.get(R"(/auth/([a-z]+)/start)", [this](const auto& request, const auto& groups,
                                                       auto& response) { start(request, groups, response); });
        // Inside this lambda, the plain name callback would mean the local variable being declared
        // here, so this-> is needed to pick the member function.
        RouteHandler callback = [this](const auto& request, const auto& groups, auto& response) {
            this->callback(request, groups, response);
        };
        m_routes.get(R"(/auth/([a-z]+)/callback)", callback);
        m_routes.post(R"(/auth/([a-z]+)/callback)", callback);
        m_routes.post("/auth/exchange", [this](const auto& request, const auto&, auto& response) {
            exchange(request, response);
        });
        m_routes.post("/auth/refresh", [this](const auto& request, const auto&, auto& response) {
            refresh(request, response);
        });
        m_routes.post("/auth/logout", [this](const auto& request, const auto&, auto& response) {
            logout(request, response);
        });
    }

    // Returns nullptr for any name not in m_providers, including names that offered_providers
    // skipped for lacking a client id.
    const ProviderConfig* offered(const std::string& name) const {
        auto provider = m_providers.find(name);
        return provider == m_providers.end() ? nullptr : &provider->second;
    }

    // The authorize URL and the token request both carry this value. Changing public_url changes
    // it in both places.
    std::string redirect_uri(const ProviderConfig& provider) const {
        return m_public_url + "/auth/" + provider.name + "/callback";
    }

    // X-Forwarded-For counts only when the socket peer is one of m_proxies. Otherwise the key
    // comes from the peer address alone.
    std::string client_of(const HttpRequest& request) const {
        return m_proxies.client_key(request.client_address, request.last_header("X-Forwarded-For"));
    }

    // Answers 429 and returns false once this client has had its share of `limit`.
    static bool within(RateLimiter& limit, const std::string& client, HttpResponse& response) {
        // A wait of 0 lets the request through. Any positive wait refuses it, and the same number
        // goes into both the message and Retry-After.
        const int wait = limit.wait_seconds(client, RateLimiter::Clock::now());
        if (wait == 0) return true;
        reply_error(
            response, 429, "rate_limited",
            "too many sign-in requests from this address; try again in " + std::to_string(wait) + " s");
        response.set_header("Retry-After", std::to_string(wait));
        return false;
    }

    // An unknown provider or a malformed challenge is answered before the rate limiter is
    // consulted.
    void start(const HttpRequest& request, const std::smatch& groups, HttpResponse& response) {
        const ProviderConfig* provider = offered(groups[1].str());
        if (!provider) {
            reply_error(response, 404, "not_found",
                        "this service offers no sign-in through " + groups[1].str());
            return;
        }
        std::optional<std::string> app_challenge = app_challenge_of(request);
        if (!app_challenge) {
            reply_error(response, 400, "bad_request",
                        "code_challenge must be an S256 challenge (43 base64url characters) with "
                        "code_challenge_method=S256");
            return;
        }
        const std::string client = client_of(request);
        if (!within(m_start_limit, client, response)) return;
        std::int64_t now = now_seconds();
        // The state (32 random bytes, 43 characters) keys the pending sign-in. The verifier is
        // this service's own PKCE secret toward the provider and is separate from the
        // application's challenge.
        std::string state = random_token();
        std::string verifier = new_pkce_verifier();
        // The pending sign-in expires sign_in_seconds (600) after now. The store also receives the
        // client key and most_pending_sign_ins.
        m_store->put_sign_in(state, {provider->name, verifier, *app_challenge}, client, now,
                             now + sign_in_seconds, m_options.most_pending_sign_ins);
        // no-store and no-referrer keep the state out of caches and out of the provider's Referer
        // header.
        response.status = 302;
        response.set_header("Location", authorize_url(*provider, redirect_uri(*provider), state,
                                                      pkce_challenge_s256(verifier)));
        response.set_header("Cache-Control", "no-store");
        response.set_header("Referrer-Policy", "no-referrer");
    }

    void callback(const HttpRequest& request, const std::smatch& groups, HttpResponse& response) {
        const ProviderConfig* provider = offered(groups[1].str());
        if (!provider) {
            reply_error(response, 404, "not_found",
                        "this service offers no sign-in through " + groups[1].str());
            return;
        }
        // The state is spent whatever happens next: a callback can be taken once only.
        std::string state = request.param("state");
        std::optional<PendingSignIn> pending;
        // The state is taken before the error and provider checks, so even a cancelled or
        // mismatched callback spends it. An empty state never reaches the store.
        if (!state.empty()) pending = m_store->take_sign_in(state, now_seconds());

        // The error parameter is checked before the state match, so a cancelled sign-in always
        // shows "did not finish", even when its state is unknown.
        if (request.has_param("error")) {
            log_failure(*provider, "the provider answered " + loggable(request.param("error")));
            reply_page(response, 400, "Sign-in did not finish",
                       "The sign-in was cancelled or refused. Close this window and try again from Quelvio.");
            return;
        }
        // The path's provider must be the one that started the sign-in. A state from
        // /auth/google/start fails at /auth/yandex/callback.
        if (!pending || pending->provider != provider->name) {
            reply_page(
                response, 400, "Sign-in link expired",
                "This sign-in link is unknown, used or expired. Close this window and sign in again from "
                "Quelvio.");
            return;
        }
        std::string code = request.param("code");
        if (code.empty()) {
            reply_page(response, 400, "Sign-in did not finish",
                       "The provider sent no sign-in code. Please try again.");
            return;
        }

        // The verifier stored at start is sent to the provider with the code, which proves this
        // service began the exchange.
        EmailResult email = email_for_code(*provider, code, pending->verifier);
        if (!email.error.empty()) {
            log_failure(*provider, email.error);
            reply_page(response, 502, "Sign-in failed",
                       "The sign-in could not be completed with the provider. Please try again.");
            return;
        }

        std::int64_t now = now_seconds();
        // The ticket is stored with the email, its expiry ticket_seconds from now, and the
        // application's challenge. exchange later needs the matching verifier.
        std::string ticket = random_token();
        m_store->put_ticket(ticket, email.email, now + m_options.ticket_seconds, pending->app_challenge);
        // The ticket is appended as a query parameter to the application's deep link.
        std::string link = with_query(m_options.app_callback, {{"ticket", ticket}});
        // Browsers that do not follow a redirect to another scheme show the link instead.
        response.status = 302;
        response.set_header("Location", link);
        response.set_header("Cache-Control", "no-store");
        response.set_header("Referrer-Policy", "no-referrer");
        response.set_header("Content-Security-Policy", "default-src 'none'");
        // The fallback page escapes the link before putting it into HTML, and the CSP header above
        // forbids the page from loading anything.
        response.set_content(
            "<!doctype html><meta charset=\"utf-8\"><title>Signed in</title><p>Signed in. <a href=\"" +
                html_escape(link) + "\">Return to Quelvio</a></p>\n",
            "text/html; charset=utf-8");
    }

    // A provider without userinfo_url must return an id_token, which is checked against client_id
    // and the current time. Any other provider must return an access_token that is then presented
    // to its userinfo endpoint.
    EmailResult email_for_code(const ProviderConfig& provider, const std::string& code,
                               const std::string& verifier) {
        ProviderReply tokens = post_form(provider.token_url,
                                         {{"grant_type", "authorization_code"},
                                          {"code", code},
                                          {"redirect_uri", redirect_uri(provider)},
                                          {"client_id", provider.client_id},
                                          {"client_secret", provider.client_secret},
                                          {"code_verifier", verifier}},
                                         provider_time_limit);
        // The first element is the email, left empty on failure. Each error is prefixed with the
        // step that failed, for the log.
        if (!tokens.error.empty()) return {"", "code exchange: " + tokens.error};

        if (provider.userinfo_url.empty()) {
            auto id_token = tokens.body.find("id_token");
            if (id_token == tokens.body.end() || !id_token->is_string())
                return {"", "the token answer has no id_token"};
            return email_from_id_token(id_token->get<std::string>(), provider.client_id, now_seconds());
        }
        auto access_token = tokens.body.find("access_token");
        if (access_token == tokens.body.end() || !access_token->is_string()) {
            return {"", "the token answer has no access_token"};
        }
        ProviderReply userinfo =
            get_json(provider.userinfo_url,
                     userinfo_authorization(provider, access_token->get<std::string>()), provider_time_limit);
        if (!userinfo.error.empty()) return {"", "userinfo: " + userinfo.error};
        return email_from_userinfo(provider, userinfo.body);
    }

    void exchange(const HttpRequest& request, HttpResponse& response) {
        // The rate limit comes first, so malformed and valid bodies alike count against the
        // client.
        if (!within(m_token_limit, client_of(request), response)) return;
        std::string ticket = string_field(request.body, "ticket");
        if (ticket.empty()) {
            reply_error(response, 400, "invalid_ticket", "the body must be a JSON object with a ticket");
            return;
        }
        std::int64_t now = now_seconds();
        // Tokens are made before redemption and passed to the store with it. When redemption is
        // refused, they are simply dropped.
        IssuedTokens tokens = new_tokens(now);
        Redemption redemption =
            m_store->redeem_ticket(ticket, string_field(request.body, app_verifier_field), tokens, now);
        // wrong_verifier is reported apart from other failures and logged, because it means a
        // valid ticket came from a different application.
        if (redemption.outcome == Redemption::Outcome::wrong_verifier) {
            std::cerr << "auth: a ticket was presented without the proof of the application that started its "
                         "sign-in; refused\n";
            reply_error(response, 400, "invalid_verifier",
                        "the ticket belongs to a sign-in that another application started");
            return;
        }
        if (!redemption.redeemed()) {
            reply_error(response, 400, "invalid_ticket", "the ticket is unknown, used or expired");
            return;
        }
        const std::string& email = redemption.email;
        // The access token is signed over the email, its expiry and its random id. The id is what
        // allows later looks up in the store.
        nlohmann::json body = {{"accessToken", access_token(email, tokens)},
                               {"refreshToken", tokens.refresh_token},
                               {"user", {{"email", email}}},
                               {"expiresIn", m_options.access_token_seconds}};
        // The replace error handler writes invalid UTF-8 in the email as replacement characters
        // instead of throwing a type error from dump.
        reply_json(response, 200, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }

    // Each renewal spends the refresh token and hands out the next one. The application
    // itself never renews (it signs in again); other clients may.
    void refresh(const HttpRequest& request, HttpResponse& response) {
        // Refresh shares m_token_limit with exchange, so both draw on one allowance per client.
        if (!within(m_token_limit, client_of(request), response)) return;
        std::string refresh_token = string_field(request.body, "refreshToken");
        std::int64_t now = now_seconds();
        IssuedTokens tokens = new_tokens(now);
        Renewal renewal;
        // With no token, the default Renewal stays in place. Every outcome except renewed,
        // including that default, gets 400.
        if (!refresh_token.empty()) renewal = m_store->renew(refresh_token, tokens, now);
        // A reused outcome is logged as well as refused, because the store has ended the whole
        // sign-in.
        if (renewal.outcome == Renewal::Outcome::reused) {
            std::cerr << "auth: a spent refresh token was presented again; its sign-in is ended\n";
        }
        if (renewal.outcome != Renewal::Outcome::renewed) {
            reply_error(response, 400, "invalid_grant",
                        "the refresh token is unknown, used, ended or expired");
            return;
        }
        nlohmann::json body = {{"accessToken", access_token(renewal.email, tokens)},
                               {"refreshToken", tokens.refresh_token},
                               {"expiresIn", m_options.access_token_seconds}};
        reply_json(response, 200, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }

    // Logout is not rate limited and always answers 200 with an empty object, whether the token
    // was missing, unknown or ended.
    void logout(const HttpRequest& request, HttpResponse& response) {
        std::string refresh_token = string_field(request.body, "refreshToken");
        if (!refresh_token.empty()) m_store->end_sign_in(refresh_token, now_seconds());
        reply_json(response, 200, "{}");
    }

    // The order is: refresh token (32 bytes), its expiry, access token id (12 bytes, 16
    // characters), and the access token's expiry.
    IssuedTokens new_tokens(std::int64_t now) const {
        return {random_token(), now + m_options.refresh_token_seconds, random_token(12),
                now + m_options.access_token_seconds};
    }

    std::string access_token(const std::string& email, const IssuedTokens& tokens) const {
        return sign_access_token({email, tokens.access_expires_at, tokens.access_token_id},
                                 m_options.signing_secret);
    }

    static void log_failure(const ProviderConfig& provider, const std::string& reason) {
        std::cerr << "auth: sign-in through " << provider.name << " failed: " << reason << '\n';
    }

    // This is a copy of the options with the provider list emptied; the signing secret and
    // lifetimes are read from here.
    AuthOptions m_options;
    std::string m_public_url;
    std::map<std::string, ProviderConfig> m_providers;
    std::unique_ptr<AuthStore> m_store;
    // The limiters are separate, so a flood of starts does not use up a client's exchanges and
    // refreshes.
    TrustedProxies m_proxies;
    RateLimiter m_start_limit;
    RateLimiter m_token_limit;
    // Filled once by add_routes in the constructor and only read by handle afterwards.
    Router m_routes;
};

void require(bool condition, const std::string& problem) {
    if (!condition) throw std::runtime_error(problem);
}

// Providers without a client id are skipped. Unknown names, a missing secret and any non-https,
// non-loopback endpoint throw. A name given twice keeps its last entry.
std::map<std::string, ProviderConfig> offered_providers(const AuthOptions& options) {
    std::map<std::string, ProviderConfig> offered;
    for (const ProviderConfig& given : options.providers) {
        if (given.client_id.empty()) continue;
        std::optional<ProviderConfig> provider = with_builtin_endpoints(given);
        require(provider.has_value(),
                "unknown sign-in provider \"" + given.name + "\" (apple, google or yandex)");
        std::string upper;
        // The upper-cased name goes into the variable the operator must set: "google" gives
        // QUELVIO_OAUTH_GOOGLE_CLIENT_SECRET.
        for (char c : provider->name) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        require(!provider->client_secret.empty(), "provider " + provider->name +
                                                      " has a client id but no secret: set QUELVIO_OAUTH_" +
                                                      upper + "_CLIENT_SECRET");
        for (const std::string* url :
             {&provider->authorize_url, &provider->token_url, &provider->userinfo_url}) {
            // An empty URL passes here. Only userinfo_url may usefully be empty, which selects the
            // id_token path in email_for_code.
            require(url->empty() || is_https_or_loopback(*url),
                    "provider " + provider->name + ": " + *url +
                        " must be https:// (http:// only to this machine)");
        }
        offered[provider->name] = *provider;
    }
    return offered;
}

// Creates the folder if needed and fails when the path is not a folder. Permissions are tightened
// to owner-only only when the folder is empty, so a folder that already has content keeps its
// mode.
void prepare_data_dir(const std::string& data_dir) {
    std::error_code error;
    std::filesystem::create_directories(data_dir, error);
    require(!error, "cannot create the data folder " + data_dir + ": " + error.message());
    require(std::filesystem::is_directory(data_dir, error),
            "the data folder " + data_dir + " is not a folder");
    if (std::filesystem::is_empty(data_dir, error)) {
        // Created just now (or empty anyway): only its owner needs to look inside.
        ::chmod(data_dir.c_str(), 0700);
    }
}

}  // namespace

// The checks run before anything is built, and each one throws with a text for the operator.
// Trusted proxies are parsed before the data folder is touched, and the folder is prepared only
// when the store is SQLite.
std::unique_ptr<Authenticator> make_oauth_authenticator(const AuthOptions& options) {
    require(!options.signing_secret.empty(),
            "--auth oauth needs a signing secret of at least 32 bytes in QUELVIO_SIGNING_SECRET, the same on "
            "every "
            "replica");
    require(options.signing_secret.size() >= shortest_signing_secret,
            "the signing secret in QUELVIO_SIGNING_SECRET is " +
                std::to_string(options.signing_secret.size()) +
                " bytes; it must be at least 32 (for example `openssl rand -base64 48`)");
    require(!options.public_url.empty(),
            "--auth oauth needs --public-url, this service's origin as browsers reach it");
    require(is_https_or_loopback(options.public_url),
            "--public-url " + options.public_url + " must be https:// (http:// only on this machine)");
    // An empty --database selects the SQLite file in the data folder. Any other value must be a
    // PostgreSQL URL.
    const bool on_postgres = is_postgres_url(options.database);
    require(on_postgres || options.database.empty(),
            "--database must be a postgresql:// URL (without it, the sign-in database is the SQLite file in "
            "--data-dir)");
    require(
        on_postgres || !options.data_dir.empty(),
        "--auth oauth needs --data-dir, a folder for the sign-in database (or --database postgresql://…)");
    require(
        options.access_token_seconds > 0 && options.refresh_token_seconds > 0 && options.ticket_seconds > 0,
        "token lifetimes must be positive");
    require(options.sign_in_burst > 0 && options.sign_in_refill_ms > 0 && options.most_pending_sign_ins > 0,
            "sign-in limits must be positive");
    std::map<std::string, ProviderConfig> providers = offered_providers(options);
    require(!providers.empty(),
            "--auth oauth offers no provider: give --oauth-<p>-client-id for apple, google or yandex");
    TrustedProxies proxies(options.trusted_proxies);
    if (!on_postgres) prepare_data_dir(options.data_dir);
    return std::make_unique<OAuthAuthenticator>(options, std::move(providers), std::move(proxies));
}

}  // namespace quelvio::service::auth
