#include "auth/auth_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "auth/crypto.hpp"

namespace quelvio::service::auth {

namespace {

constexpr int busy_timeout_ms = 5000;
constexpr std::int64_t sweep_interval_seconds = 60;

constexpr const char* schema = R"sql(
CREATE TABLE IF NOT EXISTS sign_ins (
  state_hash BLOB PRIMARY KEY,
  provider TEXT NOT NULL,
  verifier TEXT NOT NULL,
  expires_at INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS sign_ins_expiry ON sign_ins (expires_at);
CREATE TABLE IF NOT EXISTS tickets (
  ticket_hash BLOB PRIMARY KEY,
  email TEXT NOT NULL,
  expires_at INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS tickets_expiry ON tickets (expires_at);
CREATE TABLE IF NOT EXISTS refresh_tokens (
  token_hash BLOB PRIMARY KEY,
  email TEXT NOT NULL,
  expires_at INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS refresh_tokens_expiry ON refresh_tokens (expires_at);
)sql";

std::runtime_error database_error(sqlite3* db, std::string_view what) {
    return std::runtime_error("sign-in database: " + std::string(what) + ": " + sqlite3_errmsg(db));
}

class Statement {
public:
    Statement(sqlite3* db, const char* sql) : m_db(db) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) throw database_error(db, "prepare");
        m_statement.reset(raw);
    }

    Statement& bind_blob(int index, std::string_view bytes) {
        check(sqlite3_bind_blob(m_statement.get(), index, bytes.data(), static_cast<int>(bytes.size()),
                                SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bind_text(int index, std::string_view text) {
        check(sqlite3_bind_text(m_statement.get(), index, text.data(), static_cast<int>(text.size()),
                                SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bind_int(int index, std::int64_t value) {
        check(sqlite3_bind_int64(m_statement.get(), index, value));
        return *this;
    }

    // True while a row is there to read.
    bool step() {
        int result = sqlite3_step(m_statement.get());
        if (result == SQLITE_ROW) return true;
        if (result == SQLITE_DONE) return false;
        throw database_error(m_db, "step");
    }

    std::string text(int column) {
        auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(m_statement.get(), column));
        return bytes ? std::string(bytes,
                                   static_cast<std::size_t>(sqlite3_column_bytes(m_statement.get(), column)))
                     : std::string();
    }
    std::int64_t integer(int column) { return sqlite3_column_int64(m_statement.get(), column); }

private:
    struct Finalizer {
        void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
    };

    void check(int result) {
        if (result != SQLITE_OK) throw database_error(m_db, "bind");
    }

    sqlite3* m_db;
    std::unique_ptr<sqlite3_stmt, Finalizer> m_statement;
};

// Rolls back unless committed, so an early return or a throw leaves nothing half-done.
class Transaction {
public:
    explicit Transaction(sqlite3* db) : m_db(db) { run("BEGIN IMMEDIATE"); }
    ~Transaction() {
        if (!m_done) sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void commit() {
        run("COMMIT");
        m_done = true;
    }

private:
    void run(const char* sql) {
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw database_error(m_db, sql);
    }

    sqlite3* m_db;
    bool m_done = false;
};

// The database holds refresh tokens' hashes and PKCE verifiers: readable by its owner only.
void create_private_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot create the sign-in database " + path + ": " + std::strerror(errno));
    ::close(fd);
}

}  // namespace

AuthStore::AuthStore(const std::string& path) {
    create_private_file(path);
    sqlite3* raw = nullptr;
    int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    m_db.reset(raw);
    if (opened != SQLITE_OK) {
        throw std::runtime_error("cannot open the sign-in database " + path + ": " +
                                 (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(opened)));
    }
    sqlite3_busy_timeout(m_db.get(), busy_timeout_ms);
    try {
        // The journal mode answers with a row, so it goes through a statement.
        Statement wal(m_db.get(), "PRAGMA journal_mode=WAL");
        while (wal.step()) {
        }
        execute("PRAGMA synchronous=NORMAL");
        execute(schema);
    } catch (const std::runtime_error& error) {
        throw std::runtime_error(std::string(error.what()) + " (" + path + ")");
    }
}

void AuthStore::execute(const char* sql) {
    if (sqlite3_exec(m_db.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        throw database_error(m_db.get(), "exec");
}

void AuthStore::put_sign_in(std::string_view state, const PendingSignIn& sign_in, std::int64_t now,
                            std::int64_t expires_at) {
    std::lock_guard lock(m_mutex);
    sweep_now_and_then(now);
    Statement insert(
        m_db.get(),
        "INSERT OR REPLACE INTO sign_ins (state_hash, provider, verifier, expires_at) VALUES (?, ?, ?, ?)");
    insert.bind_blob(1, sha256(state)).bind_text(2, sign_in.provider).bind_text(3, sign_in.verifier);
    insert.bind_int(4, expires_at).step();
}

std::optional<PendingSignIn> AuthStore::take_sign_in(std::string_view state, std::int64_t now) {
    std::lock_guard lock(m_mutex);
    Statement take(m_db.get(),
                   "DELETE FROM sign_ins WHERE state_hash = ? RETURNING provider, verifier, expires_at");
    take.bind_blob(1, sha256(state));
    if (!take.step()) return std::nullopt;
    PendingSignIn sign_in{take.text(0), take.text(1)};
    bool expired = now >= take.integer(2);
    while (take.step()) {
    }
    if (expired) return std::nullopt;
    return sign_in;
}

std::int64_t AuthStore::pending_sign_ins(std::int64_t now) {
    std::lock_guard lock(m_mutex);
    Statement count(m_db.get(), "SELECT count(*) FROM sign_ins WHERE expires_at > ?");
    count.bind_int(1, now);
    return count.step() ? count.integer(0) : 0;
}

void AuthStore::put_ticket(std::string_view ticket, std::string_view email, std::int64_t expires_at) {
    std::lock_guard lock(m_mutex);
    Statement insert(m_db.get(), "INSERT INTO tickets (ticket_hash, email, expires_at) VALUES (?, ?, ?)");
    insert.bind_blob(1, sha256(ticket)).bind_text(2, email).bind_int(3, expires_at).step();
}

std::optional<std::string> AuthStore::redeem_ticket(std::string_view ticket, std::string_view refresh_token,
                                                    std::int64_t refresh_expires_at, std::int64_t now) {
    std::lock_guard lock(m_mutex);
    sweep_now_and_then(now);
    Transaction transaction(m_db.get());
    std::string email;
    bool expired = true;
    {
        Statement take(m_db.get(), "DELETE FROM tickets WHERE ticket_hash = ? RETURNING email, expires_at");
        take.bind_blob(1, sha256(ticket));
        if (!take.step()) return std::nullopt;
        email = take.text(0);
        expired = now >= take.integer(1);
        while (take.step()) {
        }
    }
    if (!expired) {
        Statement insert(m_db.get(),
                         "INSERT INTO refresh_tokens (token_hash, email, expires_at) VALUES (?, ?, ?)");
        insert.bind_blob(1, sha256(refresh_token)).bind_text(2, email).bind_int(3, refresh_expires_at).step();
    }
    // An expired ticket is deleted all the same.
    transaction.commit();
    if (expired) return std::nullopt;
    return email;
}

void AuthStore::put_refresh_token(std::string_view token, std::string_view email, std::int64_t expires_at) {
    std::lock_guard lock(m_mutex);
    Statement insert(m_db.get(),
                     "INSERT INTO refresh_tokens (token_hash, email, expires_at) VALUES (?, ?, ?)");
    insert.bind_blob(1, sha256(token)).bind_text(2, email).bind_int(3, expires_at).step();
}

std::optional<std::string> AuthStore::refresh_token_email(std::string_view token, std::int64_t now) {
    std::lock_guard lock(m_mutex);
    Statement find(m_db.get(), "SELECT email FROM refresh_tokens WHERE token_hash = ? AND expires_at > ?");
    find.bind_blob(1, sha256(token)).bind_int(2, now);
    if (!find.step()) return std::nullopt;
    return find.text(0);
}

void AuthStore::revoke_refresh_token(std::string_view token) {
    std::lock_guard lock(m_mutex);
    Statement remove(m_db.get(), "DELETE FROM refresh_tokens WHERE token_hash = ?");
    remove.bind_blob(1, sha256(token)).step();
}

void AuthStore::sweep(std::int64_t now) {
    std::lock_guard lock(m_mutex);
    delete_expired(now);
}

void AuthStore::sweep_now_and_then(std::int64_t now) {
    if (now - m_last_sweep >= sweep_interval_seconds) delete_expired(now);
}

void AuthStore::delete_expired(std::int64_t now) {
    m_last_sweep = now;
    for (const char* sql :
         {"DELETE FROM sign_ins WHERE expires_at <= ?", "DELETE FROM tickets WHERE expires_at <= ?",
          "DELETE FROM refresh_tokens WHERE expires_at <= ?"}) {
        Statement remove(m_db.get(), sql);
        remove.bind_int(1, now).step();
    }
}

}  // namespace quelvio::service::auth
