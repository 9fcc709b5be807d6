#pragma once
// The sign-in store on a PostgreSQL server, for replicas on many machines: the same calls
// and meanings as the SQLite file. Calls that must happen once (taking a state or a
// ticket, renewing a refresh token) are single deletes or run under row and advisory
// locks, so two replicas racing for one never both succeed.
#include <atomic>
#include <cstddef>
#include <string>

#include "auth/auth_store.hpp"
#include "auth/postgres_pool.hpp"

namespace quelvio::service::auth {

class PostgresAuthStore final : public AuthStore {
public:
    // Connects, and creates or upgrades the tables; throws a text naming the server (never
    // the password).
    explicit PostgresAuthStore(const std::string& url, std::size_t most_connections = 8);

    void put_sign_in(std::string_view state, const PendingSignIn& sign_in, std::string_view client,
                     std::int64_t now, std::int64_t expires_at, std::int64_t most_pending) override;
    std::optional<PendingSignIn> take_sign_in(std::string_view state, std::int64_t now) override;
    std::int64_t pending_sign_ins(std::int64_t now) override;
    void put_ticket(std::string_view ticket, std::string_view email, std::int64_t expires_at,
                    std::string_view app_challenge = {}) override;
    Redemption redeem_ticket(std::string_view ticket, std::string_view app_verifier,
                             const IssuedTokens& tokens, std::int64_t now) override;
    Renewal renew(std::string_view refresh_token, const IssuedTokens& next, std::int64_t now) override;
    void end_sign_in(std::string_view refresh_token, std::int64_t now) override;
    bool access_token_denied(std::string_view access_token_id, std::int64_t now) override;
    void sweep(std::int64_t now) override;
    // "PostgreSQL at host:port/database".
    std::string description() const override { return "PostgreSQL at " + m_pool.target().description(); }

private:
    void sweep_now_and_then(std::int64_t now);

    PostgresPool m_pool;
    std::atomic<std::int64_t> m_last_sweep{0};
};

}  // namespace quelvio::service::auth
