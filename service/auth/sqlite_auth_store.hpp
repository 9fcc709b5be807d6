#pragma once
// The sign-in store in a SQLite file: the default, for the service on one machine (or
// replicas on one machine sharing the file: WAL needs a local file system). The schema is
// versioned (PRAGMA user_version) and an older file is upgraded in place when opened.
#include <mutex>
#include <string_view>

#include "auth/auth_store.hpp"
#include "common/sqlite/database.hpp"

namespace quelvio::service::auth {

class SqliteAuthStore final : public AuthStore {
public:
    // Creates the file (owner-only) and the tables when missing; throws a text naming the file.
    explicit SqliteAuthStore(const std::string& path);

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
    std::string description() const override { return m_path; }

private:
    void execute(std::string_view sql);
    void upgrade_schema();
    void sweep_now_and_then(std::int64_t now);
    void delete_expired(std::int64_t now);
    void make_room_for_sign_in(std::int64_t now, std::int64_t most_pending);
    void record_tokens(std::string_view email, std::string_view family, const IssuedTokens& tokens);
    void end_family(std::string_view family, std::int64_t now);

    std::mutex m_mutex;
    std::string m_path;
    sqlite::DatabasePtr m_db;
    std::int64_t m_last_sweep = 0;
};

}  // namespace quelvio::service::auth
