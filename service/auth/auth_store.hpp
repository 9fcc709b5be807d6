#pragma once
// What sign-in keeps between requests, in a database that every replica can share so
// that any of them can take any step: pending sign-ins (state → PKCE verifier, and the
// challenge of the application that started it), one-time tickets bound to that
// challenge, refresh tokens (each sign-in's family of them, one live at a time) and the
// ids of the access tokens handed out, with those ended early by a logout. Secrets are
// looked up by their SHA-256 and never stored themselves; only the verifier is kept as it
// is, for the few minutes a sign-in may take.
//
// Two kinds behave alike: a SQLite file (one machine; sqlite_auth_store.hpp) and
// PostgreSQL (replicas on many machines; postgres_auth_store.hpp). Every call is safe from
// any thread. Database failures throw std::runtime_error. Times are Unix seconds, passed
// in so that expiry is testable.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quelvio::service::auth {

struct PendingSignIn {
    std::string provider;
    std::string verifier;
    // The S256 challenge the application sent with the start; empty from an application
    // that sends none. Its ticket is then traded only with the verifier behind it.
    std::string app_challenge;
};

struct Redemption {
    enum class Outcome {
        redeemed,        // the ticket is spent; `email` signed in
        refused,         // unknown, used or expired
        wrong_verifier,  // spent, but the verifier is not that of the application that started the sign-in
    };
    Outcome outcome = Outcome::refused;
    std::string email;

    bool redeemed() const { return outcome == Outcome::redeemed; }
};

// What a sign-in or a renewal hands out: a refresh token and the id of an access token.
struct IssuedTokens {
    std::string refresh_token;
    std::int64_t refresh_expires_at = 0;
    std::string access_token_id;
    std::int64_t access_expires_at = 0;
};

struct Renewal {
    enum class Outcome {
        renewed,  // the token is spent now; `email` gets the new ones
        refused,  // unknown, ended or expired
        reused,   // already spent: its whole sign-in has just been ended
    };
    Outcome outcome = Outcome::refused;
    std::string email;
};

class AuthStore {
public:
    virtual ~AuthStore() = default;

    // Once `most_pending` unexpired starts are kept, room is made by deleting the oldest
    // starts of the client that has the most of them, so a flood from a few addresses
    // never pushes out another learner's recent start.
    virtual void put_sign_in(std::string_view state, const PendingSignIn& sign_in, std::string_view client,
                             std::int64_t now, std::int64_t expires_at, std::int64_t most_pending) = 0;
    // Once only: the row is gone afterwards, whether or not it had expired.
    virtual std::optional<PendingSignIn> take_sign_in(std::string_view state, std::int64_t now) = 0;
    virtual std::int64_t pending_sign_ins(std::int64_t now) = 0;

    // `app_challenge`: that of the sign-in the ticket ends (empty when it had none).
    virtual void put_ticket(std::string_view ticket, std::string_view email, std::int64_t expires_at,
                            std::string_view app_challenge = {}) = 0;
    // Once only: consumes the ticket and stores the first tokens of a new sign-in in one
    // transaction, so a ticket never yields two sign-ins and a failed write leaves the
    // ticket usable. A ticket with a challenge is redeemed only with the verifier behind it,
    // one without only with none (`app_verifier` empty): a page that proves itself never
    // takes a ticket from a start made without it. A wrong verifier spends the ticket too.
    virtual Redemption redeem_ticket(std::string_view ticket, std::string_view app_verifier,
                                     const IssuedTokens& tokens, std::int64_t now) = 0;

    // Spends a live refresh token for the next ones of its sign-in. A spent one presented
    // again means two holders: the whole sign-in ends (every refresh token of it, and its
    // access tokens are denied until they expire). Of two renewals racing with one token,
    // one renews and the other is taken for a reuse.
    virtual Renewal renew(std::string_view refresh_token, const IssuedTokens& next, std::int64_t now) = 0;
    // Logout: ends the sign-in this refresh token (live or spent) belongs to, as above.
    virtual void end_sign_in(std::string_view refresh_token, std::int64_t now) = 0;
    // Whether a logout or a reuse has ended this access token before its expiry.
    virtual bool access_token_denied(std::string_view access_token_id, std::int64_t now) = 0;

    // Deletes expired rows of every table. The writers call it now and then on their own.
    virtual void sweep(std::int64_t now) = 0;

    // Where it is, for the log: the file, or the server and database (never a password).
    virtual std::string description() const = 0;
};

// `database`: empty for the SQLite file auth.sqlite3 in `data_dir`, or a
// postgresql:// (postgres://) URL. Throws a text naming the file or the server (never a
// password) when it cannot be opened, or when `database` is neither.
std::unique_ptr<AuthStore> open_auth_store(const std::string& database, const std::string& data_dir);

// Whether `database` names a PostgreSQL server (and so needs no data folder).
bool is_postgres_url(std::string_view database);
// Whether a postgresql:// URL holds a password (a secret, kept off the command line).
bool database_url_has_password(const std::string& database);

}  // namespace quelvio::service::auth
