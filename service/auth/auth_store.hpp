#pragma once
// What sign-in keeps between requests, in SQLite so that every replica sharing the
// database can take any step: pending sign-ins (state → PKCE verifier, and the challenge
// of the application that started it), one-time tickets bound to that challenge,
// refresh tokens (each sign-in's family of them, one live at a time) and the ids of the
// access tokens handed out, with those ended early by a logout. Secrets are looked up by
// their SHA-256 and never stored themselves; only the verifier is kept as it is, for the
// few minutes a sign-in may take. The schema is versioned (PRAGMA user_version) and an
// older database is upgraded in place when opened.
//
// Every call is safe from any thread. Database failures throw std::runtime_error.
// Times are Unix seconds, passed in so that expiry is testable.
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <mutex>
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
    // Creates the file (owner-only) and the tables when missing; throws a text naming the file.
    explicit AuthStore(const std::string& path);

    // Once `most_pending` unexpired starts are kept, room is made by deleting the oldest
    // starts of the client that has the most of them, so a flood from a few addresses
    // never pushes out another learner's recent start.
    void put_sign_in(std::string_view state, const PendingSignIn& sign_in, std::string_view client,
                     std::int64_t now, std::int64_t expires_at, std::int64_t most_pending);
    // Once only: the row is gone afterwards, whether or not it had expired.
    std::optional<PendingSignIn> take_sign_in(std::string_view state, std::int64_t now);
    std::int64_t pending_sign_ins(std::int64_t now);

    // `app_challenge`: that of the sign-in the ticket ends (empty when it had none).
    void put_ticket(std::string_view ticket, std::string_view email, std::int64_t expires_at,
                    std::string_view app_challenge = {});
    // Once only: consumes the ticket and stores the first tokens of a new sign-in in one
    // transaction, so a ticket never yields two sign-ins and a failed write leaves the
    // ticket usable. A ticket with a challenge is redeemed only with the verifier behind it,
    // one without only with none (`app_verifier` empty): a page that proves itself never
    // takes a ticket from a start made without it. A wrong verifier spends the ticket too.
    Redemption redeem_ticket(std::string_view ticket, std::string_view app_verifier, const IssuedTokens& tokens,
                             std::int64_t now);

    // Spends a live refresh token for the next ones of its sign-in. A spent one presented
    // again means two holders: the whole sign-in ends (every refresh token of it, and its
    // access tokens are denied until they expire).
    Renewal renew(std::string_view refresh_token, const IssuedTokens& next, std::int64_t now);
    // Logout: ends the sign-in this refresh token (live or spent) belongs to, as above.
    void end_sign_in(std::string_view refresh_token, std::int64_t now);
    // Whether a logout or a reuse has ended this access token before its expiry.
    bool access_token_denied(std::string_view access_token_id, std::int64_t now);

    // Deletes expired rows of every table. The writers call it now and then on their own.
    void sweep(std::int64_t now);

private:
    struct Closer {
        void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
    };

    void execute(const char* sql);
    void upgrade_schema();
    void sweep_now_and_then(std::int64_t now);
    void delete_expired(std::int64_t now);
    void make_room_for_sign_in(std::int64_t now, std::int64_t most_pending);
    void record_tokens(std::string_view email, std::string_view family, const IssuedTokens& tokens);
    void end_family(std::string_view family, std::int64_t now);

    std::mutex m_mutex;
    std::unique_ptr<sqlite3, Closer> m_db;
    std::int64_t m_last_sweep = 0;
};

}  // namespace quelvio::service::auth
