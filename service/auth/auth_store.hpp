#pragma once
// What sign-in keeps between requests, in SQLite so that every replica sharing the
// database can take any step: pending sign-ins (state → PKCE verifier), one-time tickets
// and refresh tokens. Secrets are looked up by their SHA-256 and never stored themselves;
// only the verifier is kept as it is, for the few minutes a sign-in may take.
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
};

class AuthStore {
public:
    // Creates the file (owner-only) and the tables when missing; throws a text naming the file.
    explicit AuthStore(const std::string& path);

    void put_sign_in(std::string_view state, const PendingSignIn& sign_in, std::int64_t now,
                     std::int64_t expires_at);
    // Once only: the row is gone afterwards, whether or not it had expired.
    std::optional<PendingSignIn> take_sign_in(std::string_view state, std::int64_t now);
    std::int64_t pending_sign_ins(std::int64_t now);

    void put_ticket(std::string_view ticket, std::string_view email, std::int64_t expires_at);
    // Once only: consumes the ticket and stores the refresh token in one transaction, so a
    // ticket never yields two sign-ins and a failed write leaves the ticket usable.
    // Returns the ticket's email; none for an unknown, used or expired ticket.
    std::optional<std::string> redeem_ticket(std::string_view ticket, std::string_view refresh_token,
                                             std::int64_t refresh_expires_at, std::int64_t now);

    void put_refresh_token(std::string_view token, std::string_view email, std::int64_t expires_at);
    std::optional<std::string> refresh_token_email(std::string_view token, std::int64_t now);
    void revoke_refresh_token(std::string_view token);

    // Deletes expired rows of every table. The writers call it now and then on their own.
    void sweep(std::int64_t now);

private:
    struct Closer {
        void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
    };

    void execute(const char* sql);
    void sweep_now_and_then(std::int64_t now);
    void delete_expired(std::int64_t now);

    std::mutex m_mutex;
    std::unique_ptr<sqlite3, Closer> m_db;
    std::int64_t m_last_sweep = 0;
};

}  // namespace quelvio::service::auth
