#include "auth/sqlite_auth_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "auth/crypto.hpp"
#include "auth/store_rules.hpp"

namespace quelvio::service::auth {

namespace {

constexpr int busy_timeout_ms = 5000;

// The tables as first released (user_version 0); kept as they were so that a database of
// that release and a new one take the same upgrades below.
constexpr const char* first_schema = R"sql(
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

// Upgrade to version 1: who started each pending sign-in and when; refresh tokens in
// families (a token of the first release is a family of its own), spent once renewed;
// the access tokens handed out, and those ended early.
constexpr const char* upgrade_to_1 = R"sql(
ALTER TABLE sign_ins ADD COLUMN client TEXT NOT NULL DEFAULT '';
ALTER TABLE sign_ins ADD COLUMN created_at INTEGER NOT NULL DEFAULT 0;
CREATE INDEX sign_ins_client ON sign_ins (client, created_at);
ALTER TABLE refresh_tokens ADD COLUMN family BLOB;
ALTER TABLE refresh_tokens ADD COLUMN spent INTEGER NOT NULL DEFAULT 0;
UPDATE refresh_tokens SET family = token_hash;
CREATE INDEX refresh_tokens_family ON refresh_tokens (family);
CREATE TABLE access_tokens (
  token_id TEXT PRIMARY KEY,
  family BLOB NOT NULL,
  expires_at INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX access_tokens_family ON access_tokens (family);
CREATE INDEX access_tokens_expiry ON access_tokens (expires_at);
CREATE TABLE denied_access_tokens (
  token_id TEXT PRIMARY KEY,
  expires_at INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX denied_access_tokens_expiry ON denied_access_tokens (expires_at);
)sql";

// Upgrade to version 2: the challenge of the application that started a sign-in, kept
// with its state and then with its ticket (empty for starts that sent none).
constexpr const char* upgrade_to_2 = R"sql(
ALTER TABLE sign_ins ADD COLUMN app_challenge TEXT NOT NULL DEFAULT '';
ALTER TABLE tickets ADD COLUMN app_challenge TEXT NOT NULL DEFAULT '';
)sql";

// Index i upgrades version i to i + 1.
constexpr const char* upgrades[] = {upgrade_to_1, upgrade_to_2};
constexpr int current_version = static_cast<int>(std::size(upgrades));

// Busy: another connection held a lock longer than the busy timeout, or in a way that
// SQLite does not wait for (two processes switching a new file to WAL at once).
struct DatabaseError : std::runtime_error {
    DatabaseError(const std::string& text, bool busy) : std::runtime_error(text), busy(busy) {}
    bool busy;
};

DatabaseError database_error(sqlite3* db, std::string_view what) {
    const int code = sqlite3_errcode(db) & 0xff;
    return {"sign-in database: " + std::string(what) + ": " + sqlite3_errmsg(db),
            code == SQLITE_BUSY || code == SQLITE_LOCKED};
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
        // An empty view may have no data at all, which SQLite would take for NULL.
        check(sqlite3_bind_text(m_statement.get(), index, text.empty() ? "" : text.data(),
                                static_cast<int>(text.size()), SQLITE_TRANSIENT));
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
    std::string blob(int column) {
        const void* bytes = sqlite3_column_blob(m_statement.get(), column);
        return bytes ? std::string(static_cast<const char*>(bytes),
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

SqliteAuthStore::SqliteAuthStore(const std::string& path) : m_path(path) {
    create_private_file(path);
    sqlite3* raw = nullptr;
    int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    m_db.reset(raw);
    if (opened != SQLITE_OK) {
        throw std::runtime_error("cannot open the sign-in database " + path + ": " +
                                 (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(opened)));
    }
    sqlite3_busy_timeout(m_db.get(), busy_timeout_ms);
    // Replicas starting together on a new file may find it locked where SQLite does not
    // wait by itself: they try again for as long as the busy timeout.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms);
    for (;;) {
        try {
            // The journal mode answers with a row, so it goes through a statement.
            Statement wal(m_db.get(), "PRAGMA journal_mode=WAL");
            while (wal.step()) {
            }
            execute("PRAGMA synchronous=NORMAL");
            upgrade_schema();
            break;
        } catch (const DatabaseError& error) {
            if (!error.busy || std::chrono::steady_clock::now() >= give_up)
                throw std::runtime_error(std::string(error.what()) + " (" + path + ")");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } catch (const std::runtime_error& error) {
            throw std::runtime_error(std::string(error.what()) + " (" + path + ")");
        }
    }
}

void SqliteAuthStore::execute(const char* sql) {
    if (sqlite3_exec(m_db.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        throw database_error(m_db.get(), "exec");
}

// In one write transaction, so that replicas starting together upgrade the file once.
void SqliteAuthStore::upgrade_schema() {
    Transaction transaction(m_db.get());
    int version = 0;
    {
        Statement read(m_db.get(), "PRAGMA user_version");
        if (read.step()) version = static_cast<int>(read.integer(0));
        while (read.step()) {
        }
    }
    if (version > current_version) {
        throw std::runtime_error("the sign-in database was written by a newer quelvio-service (schema " +
                                 std::to_string(version) + ", this one knows up to " +
                                 std::to_string(current_version) + ")");
    }
    if (version == current_version) return;
    if (version == 0) execute(first_schema);
    for (int step = version; step < current_version; ++step) execute(upgrades[step]);
    execute(("PRAGMA user_version = " + std::to_string(current_version)).c_str());
    transaction.commit();
}

void SqliteAuthStore::put_sign_in(std::string_view state, const PendingSignIn& sign_in, std::string_view client,
                            std::int64_t now, std::int64_t expires_at, std::int64_t most_pending) {
    std::lock_guard lock(m_mutex);
    sweep_now_and_then(now);
    Transaction transaction(m_db.get());
    make_room_for_sign_in(now, most_pending);
    Statement insert(m_db.get(),
                     "INSERT OR REPLACE INTO sign_ins (state_hash, provider, verifier, expires_at, client, "
                     "created_at, app_challenge) VALUES (?, ?, ?, ?, ?, ?, ?)");
    insert.bind_blob(1, sha256(state)).bind_text(2, sign_in.provider).bind_text(3, sign_in.verifier);
    insert.bind_int(4, expires_at).bind_text(5, client).bind_int(6, now).bind_text(7, sign_in.app_challenge);
    insert.step();
    transaction.commit();
}

void SqliteAuthStore::make_room_for_sign_in(std::int64_t now, std::int64_t most_pending) {
    const auto count_rows = [this] {
        Statement count(m_db.get(), "SELECT count(*) FROM sign_ins");
        return count.step() ? count.integer(0) : 0;
    };
    std::int64_t rows = count_rows();
    if (rows < most_pending) return;
    {
        Statement remove(m_db.get(), "DELETE FROM sign_ins WHERE expires_at <= ?");
        remove.bind_int(1, now).step();
    }
    rows = count_rows();
    while (rows >= std::max<std::int64_t>(most_pending, 1)) {
        std::string client;
        std::int64_t starts = 0;
        {
            // The busiest client; between equals, the one whose oldest start is oldest.
            Statement busiest(m_db.get(),
                              "SELECT client, count(*) FROM sign_ins GROUP BY client "
                              "ORDER BY count(*) DESC, min(created_at) ASC LIMIT 1");
            if (!busiest.step()) return;
            client = busiest.text(0);
            starts = busiest.integer(1);
            while (busiest.step()) {
            }
        }
        const std::int64_t evict = starts_to_evict(rows, most_pending, starts);
        Statement remove(m_db.get(),
                         "DELETE FROM sign_ins WHERE state_hash IN (SELECT state_hash FROM sign_ins "
                         "WHERE client = ? ORDER BY created_at ASC LIMIT ?)");
        remove.bind_text(1, client).bind_int(2, evict).step();
        const std::int64_t left = count_rows();
        if (left == rows) return;
        rows = left;
    }
}

std::optional<PendingSignIn> SqliteAuthStore::take_sign_in(std::string_view state, std::int64_t now) {
    std::lock_guard lock(m_mutex);
    Statement take(m_db.get(),
                   "DELETE FROM sign_ins WHERE state_hash = ? RETURNING provider, verifier, expires_at, "
                   "app_challenge");
    take.bind_blob(1, sha256(state));
    if (!take.step()) return std::nullopt;
    PendingSignIn sign_in{take.text(0), take.text(1), take.text(3)};
    bool expired = now >= take.integer(2);
    while (take.step()) {
    }
    if (expired) return std::nullopt;
    return sign_in;
}

std::int64_t SqliteAuthStore::pending_sign_ins(std::int64_t now) {
    std::lock_guard lock(m_mutex);
    Statement count(m_db.get(), "SELECT count(*) FROM sign_ins WHERE expires_at > ?");
    count.bind_int(1, now);
    return count.step() ? count.integer(0) : 0;
}

void SqliteAuthStore::put_ticket(std::string_view ticket, std::string_view email, std::int64_t expires_at,
                           std::string_view app_challenge) {
    std::lock_guard lock(m_mutex);
    Statement insert(m_db.get(),
                     "INSERT INTO tickets (ticket_hash, email, expires_at, app_challenge) VALUES (?, ?, ?, ?)");
    insert.bind_blob(1, sha256(ticket)).bind_text(2, email).bind_int(3, expires_at).bind_text(4, app_challenge);
    insert.step();
}

Redemption SqliteAuthStore::redeem_ticket(std::string_view ticket, std::string_view app_verifier,
                                    const IssuedTokens& tokens, std::int64_t now) {
    std::lock_guard lock(m_mutex);
    sweep_now_and_then(now);
    Transaction transaction(m_db.get());
    Redemption redemption;
    bool expired = true;
    std::string app_challenge;
    {
        Statement take(m_db.get(),
                       "DELETE FROM tickets WHERE ticket_hash = ? RETURNING email, expires_at, app_challenge");
        take.bind_blob(1, sha256(ticket));
        if (!take.step()) return redemption;
        redemption.email = take.text(0);
        expired = now >= take.integer(1);
        app_challenge = take.text(2);
        while (take.step()) {
        }
    }
    // Whatever else is wrong, the ticket is deleted all the same.
    redemption.outcome = ticket_outcome(expired, app_challenge, app_verifier);
    if (redemption.redeemed()) {
        // A new sign-in starts a new family of tokens.
        record_tokens(redemption.email, random_bytes(16), tokens);
    } else {
        redemption.email.clear();
    }
    transaction.commit();
    return redemption;
}

void SqliteAuthStore::record_tokens(std::string_view email, std::string_view family, const IssuedTokens& tokens) {
    Statement refresh(m_db.get(),
                      "INSERT INTO refresh_tokens (token_hash, email, expires_at, family, spent) "
                      "VALUES (?, ?, ?, ?, 0)");
    refresh.bind_blob(1, sha256(tokens.refresh_token)).bind_text(2, email);
    refresh.bind_int(3, tokens.refresh_expires_at).bind_blob(4, family).step();
    if (tokens.access_token_id.empty()) return;
    Statement access(m_db.get(),
                     "INSERT OR REPLACE INTO access_tokens (token_id, family, expires_at) VALUES (?, ?, ?)");
    access.bind_text(1, tokens.access_token_id).bind_blob(2, family).bind_int(3, tokens.access_expires_at);
    access.step();
}

Renewal SqliteAuthStore::renew(std::string_view refresh_token, const IssuedTokens& next, std::int64_t now) {
    std::lock_guard lock(m_mutex);
    sweep_now_and_then(now);
    Transaction transaction(m_db.get());
    Renewal renewal;
    std::string family;
    bool spent = false;
    {
        Statement find(m_db.get(),
                       "SELECT email, family, spent FROM refresh_tokens WHERE token_hash = ? AND expires_at > ?");
        find.bind_blob(1, sha256(refresh_token)).bind_int(2, now);
        if (!find.step()) return renewal;
        renewal.email = find.text(0);
        family = find.blob(1);
        spent = find.integer(2) != 0;
        while (find.step()) {
        }
    }
    if (spent) {
        end_family(family, now);
        transaction.commit();
        return {Renewal::Outcome::reused, {}};
    }
    {
        Statement spend(m_db.get(), "UPDATE refresh_tokens SET spent = 1 WHERE token_hash = ?");
        spend.bind_blob(1, sha256(refresh_token)).step();
    }
    record_tokens(renewal.email, family, next);
    transaction.commit();
    renewal.outcome = Renewal::Outcome::renewed;
    return renewal;
}

void SqliteAuthStore::end_sign_in(std::string_view refresh_token, std::int64_t now) {
    std::lock_guard lock(m_mutex);
    Transaction transaction(m_db.get());
    std::string family;
    {
        Statement find(m_db.get(), "SELECT family FROM refresh_tokens WHERE token_hash = ?");
        find.bind_blob(1, sha256(refresh_token));
        if (!find.step()) return;
        family = find.blob(0);
        while (find.step()) {
        }
    }
    end_family(family, now);
    transaction.commit();
}

void SqliteAuthStore::end_family(std::string_view family, std::int64_t now) {
    {
        // Denied until they would have expired anyway.
        Statement deny(m_db.get(),
                       "INSERT OR REPLACE INTO denied_access_tokens (token_id, expires_at) "
                       "SELECT token_id, expires_at FROM access_tokens WHERE family = ? AND expires_at > ?");
        deny.bind_blob(1, family).bind_int(2, now).step();
    }
    for (const char* sql :
         {"DELETE FROM access_tokens WHERE family = ?", "DELETE FROM refresh_tokens WHERE family = ?"}) {
        Statement remove(m_db.get(), sql);
        remove.bind_blob(1, family).step();
    }
}

bool SqliteAuthStore::access_token_denied(std::string_view access_token_id, std::int64_t now) {
    std::lock_guard lock(m_mutex);
    Statement find(m_db.get(), "SELECT 1 FROM denied_access_tokens WHERE token_id = ? AND expires_at > ?");
    find.bind_text(1, access_token_id).bind_int(2, now);
    return find.step();
}

void SqliteAuthStore::sweep(std::int64_t now) {
    std::lock_guard lock(m_mutex);
    delete_expired(now);
}

void SqliteAuthStore::sweep_now_and_then(std::int64_t now) {
    if (now - m_last_sweep >= sweep_interval_seconds) delete_expired(now);
}

void SqliteAuthStore::delete_expired(std::int64_t now) {
    m_last_sweep = now;
    for (const char* sql :
         {"DELETE FROM sign_ins WHERE expires_at <= ?", "DELETE FROM tickets WHERE expires_at <= ?",
          "DELETE FROM refresh_tokens WHERE expires_at <= ?", "DELETE FROM access_tokens WHERE expires_at <= ?",
          "DELETE FROM denied_access_tokens WHERE expires_at <= ?"}) {
        Statement remove(m_db.get(), sql);
        remove.bind_int(1, now).step();
    }
}

}  // namespace quelvio::service::auth
