/*
 * Keeps pending sign-ins, one-time tickets, refresh tokens and access-token records in one SQLite
 * file, with states, tickets and refresh tokens stored only as their sha256 digests. The
 * constructor creates the file owner-only, switches it to WAL and brings its schema, tracked in
 * user_version, up to current_version. The sign-in, ticket, token and sweep operations each lock
 * m_mutex, and multi-statement changes run inside a BEGIN IMMEDIATE Transaction, with wrapper
 * failures turned into DatabaseError through fail. Refresh tokens are grouped in families, and
 * ending a family denies its live access tokens.
 */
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
#include "common/sqlite/statement.hpp"
#include "common/sqlite/transaction.hpp"

namespace quelvio::service::auth {

namespace {

// This value is both SQLite's busy timeout and the constructor's retry deadline.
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
// The number of upgrades is 2, which is the version every file ends at.
constexpr int current_version = static_cast<int>(std::size(upgrades));

// Busy: another connection held a lock longer than the busy timeout, or in a way that
// SQLite does not wait for (two processes switching a new file to WAL at once).
struct DatabaseError : std::runtime_error {
    DatabaseError(const std::string& text, bool busy) : std::runtime_error(text), busy(busy) {}
    bool busy;
};

// The SQLite wrapper answers failures as values; this store's callers expect exceptions,
// so each failure becomes one here, saying what was being done.
[[noreturn]] void fail(sqlite3* db, std::string_view what, const ErrorText& failure) {
    // Extended result codes carry the primary code in the low byte, so the mask turns, for
    // example, SQLITE_BUSY_SNAPSHOT into SQLITE_BUSY.
    const int code = sqlite3_errcode(db) & 0xff;
    // The wrapper's own text is used when it has one; otherwise sqlite3_errmsg is used.
    throw DatabaseError(
        "sign-in database: " + std::string(what) + ": " + failure.value_or(sqlite3_errmsg(db)),
        code == SQLITE_BUSY || code == SQLITE_LOCKED);
}

void check(sqlite3* db, std::string_view what, const ErrorText& failure) {
    if (failure) fail(db, what, failure);
}

sqlite::Statement prepare(sqlite3* db, std::string_view sql) {
    sqlite::Statement statement(db, sql);
    check(db, "prepare", statement.failure());
    return statement;
}

// True while a row is there to read.
bool next_row(sqlite::Statement& statement) {
    // Any code other than ROW or DONE throws, so callers only ever see true or false.
    const int code = statement.step();
    if (code == SQLITE_ROW) return true;
    if (code == SQLITE_DONE) return false;
    fail(statement.db(), "step", statement.failure());
}

// To its end, past any rows.
void run(sqlite::Statement& statement) {
    // Steps until SQLITE_DONE and throws on any failure along the way.
    while (next_row(statement)) {
    }
}

std::string text(const sqlite::Statement& statement, int column) {
    return std::string(statement.column_text(column));
}
std::string blob(const sqlite::Statement& statement, int column) {
    return std::string(statement.column_blob(column));
}

// BEGIN IMMEDIATE, rolled back unless committed, so an early return or a throw leaves
// nothing half-done.
class Transaction {
public:
    // A failure to begin throws here, so a method body never runs without its transaction.
    explicit Transaction(sqlite3* db) : m_db(db), m_transaction(db) {
        check(db, "BEGIN IMMEDIATE", m_transaction.failure());
    }
    // Each caller calls this last; a return or a throw before it leaves the changes to be rolled
    // back.
    void commit() { check(m_db, "COMMIT", m_transaction.commit()); }

private:
    sqlite3* m_db;
    sqlite::Transaction m_transaction;
};

// The database holds refresh tokens' hashes and PKCE verifiers: readable by its owner only.
void create_private_file(const std::string& path) {
    // O_CREAT with 0600 sets the mode only when the file is new, and the umask can narrow it
    // further; an existing file keeps its mode. The descriptor is closed at once, because only the
    // creation matters before SQLite opens the path.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot create the sign-in database " + path + ": " + std::strerror(errno));
    ::close(fd);
}

}  // namespace

SqliteAuthStore::SqliteAuthStore(const std::string& path) : m_path(path) {
    create_private_file(path);
    // FULLMUTEX lets the one connection be used from any thread. The busy timeout makes SQLite
    // wait up to 5000 ms for locks it can wait for.
    auto opened = sqlite::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, busy_timeout_ms);
    if (!opened.ok())
        throw std::runtime_error("cannot open the sign-in database " + path + ": " + opened.error());
    m_db = std::move(opened).get();
    // Replicas starting together on a new file may find it locked where SQLite does not
    // wait by itself: they try again for as long as the busy timeout.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms);
    for (;;) {
        try {
            // The journal mode answers with a row, so it goes through a statement.
            auto wal = prepare(m_db.get(), "PRAGMA journal_mode=WAL");
            run(wal);
            // With WAL, NORMAL keeps commits atomic, but a power loss may drop the latest of them.
            execute("PRAGMA synchronous=NORMAL");
            upgrade_schema();
            break;
        } catch (const DatabaseError& error) {
            // Only busy failures are retried, every 20 ms until the deadline, which is at most
            // about 250 tries in 5000 ms. Any other failure ends construction with the path
            // appended.
            if (!error.busy || std::chrono::steady_clock::now() >= give_up)
                throw std::runtime_error(std::string(error.what()) + " (" + path + ")");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } catch (const std::runtime_error& error) {
            throw std::runtime_error(std::string(error.what()) + " (" + path + ")");
        }
    }
}

void SqliteAuthStore::execute(std::string_view sql) {
    check(m_db.get(), "exec", sqlite::execute(m_db.get(), sql));
}

// In one write transaction, so that replicas starting together upgrade the file once.
void SqliteAuthStore::upgrade_schema() {
    Transaction transaction(m_db.get());
    int version = 0;
    {
        auto read = prepare(m_db.get(), "PRAGMA user_version");
        // user_version is 0 for a file never upgraded, including a newly created one.
        if (next_row(read)) version = static_cast<int>(read.column_int(0));
        run(read);
    }
    if (version > current_version) {
        throw std::runtime_error("the sign-in database was written by a newer quelvio-service (schema " +
                                 std::to_string(version) + ", this one knows up to " +
                                 std::to_string(current_version) + ")");
    }
    // When the file is already current, returning leaves the transaction uncommitted, with nothing
    // written.
    if (version == current_version) return;
    // A new file and a first-release file both take first_schema, whose IF NOT EXISTS lets it run
    // on either, and then every upgrade. A version 1 file runs only upgrade_to_2.
    if (version == 0) execute(first_schema);
    for (int step = version; step < current_version; ++step) execute(upgrades[step]);
    // user_version is set inside the same transaction, so the tables and the version commit
    // together.
    execute("PRAGMA user_version = " + std::to_string(current_version));
    transaction.commit();
}

void SqliteAuthStore::put_sign_in(std::string_view state, const PendingSignIn& sign_in,
                                  std::string_view client, std::int64_t now, std::int64_t expires_at,
                                  std::int64_t most_pending) {
    std::lock_guard lock(m_mutex);
    // This runs before the transaction opens, so each of its deletes commits on its own.
    sweep_now_and_then(now);
    Transaction transaction(m_db.get());
    // Room is made inside the insert's transaction, so the count and the insert see the same rows.
    make_room_for_sign_in(now, most_pending);
    auto insert =
        prepare(m_db.get(),
                "INSERT OR REPLACE INTO sign_ins (state_hash, provider, verifier, expires_at, client, "
                "created_at, app_challenge) VALUES (?, ?, ?, ?, ?, ?, ?)");
    // INSERT OR REPLACE lets a repeated state overwrite its earlier row instead of failing.
    insert.bind_blob(1, sha256(state)).bind_text(2, sign_in.provider).bind_text(3, sign_in.verifier);
    insert.bind_int(4, expires_at).bind_text(5, client).bind_int(6, now).bind_text(7, sign_in.app_challenge);
    run(insert);
    transaction.commit();
}

// Does nothing until the table holds most_pending rows. It then drops expired rows and, while the
// table is still full, deletes the oldest starts of the client with the most rows, in the number
// starts_to_evict gives.
void SqliteAuthStore::make_room_for_sign_in(std::int64_t now, std::int64_t most_pending) {
    const auto count_rows = [this] {
        auto count = prepare(m_db.get(), "SELECT count(*) FROM sign_ins");
        return next_row(count) ? count.column_int(0) : 0;
    };
    std::int64_t rows = count_rows();
    if (rows < most_pending) return;
    {
        auto remove = prepare(m_db.get(), "DELETE FROM sign_ins WHERE expires_at <= ?");
        run(remove.bind_int(1, now));
    }
    rows = count_rows();
    // With most_pending at 0 or below, the bound becomes 1, so the loop stops once the table is
    // empty.
    while (rows >= std::max<std::int64_t>(most_pending, 1)) {
        std::string client;
        std::int64_t starts = 0;
        {
            // The busiest client; between equals, the one whose oldest start is oldest.
            auto busiest = prepare(m_db.get(),
                                   "SELECT client, count(*) FROM sign_ins GROUP BY client "
                                   "ORDER BY count(*) DESC, min(created_at) ASC LIMIT 1");
            // No group means an empty table, so there is nothing left to evict.
            if (!next_row(busiest)) return;
            client = text(busiest, 0);
            starts = busiest.column_int(1);
            run(busiest);
        }
        const std::int64_t evict = starts_to_evict(rows, most_pending, starts);
        auto remove = prepare(m_db.get(),
                              "DELETE FROM sign_ins WHERE state_hash IN (SELECT state_hash FROM sign_ins "
                              "WHERE client = ? ORDER BY created_at ASC LIMIT ?)");
        run(remove.bind_text(1, client).bind_int(2, evict));
        const std::int64_t left = count_rows();
        // If nothing was removed, the loop stops instead of picking the same client again without
        // end.
        if (left == rows) return;
        rows = left;
    }
}

std::optional<PendingSignIn> SqliteAuthStore::take_sign_in(std::string_view state, std::int64_t now) {
    std::lock_guard lock(m_mutex);
    // Deleting with RETURNING makes a state single-use; its row is gone even when it turns out to
    // have expired.
    auto take = prepare(m_db.get(),
                        "DELETE FROM sign_ins WHERE state_hash = ? RETURNING provider, verifier, expires_at, "
                        "app_challenge");
    take.bind_blob(1, sha256(state));
    if (!next_row(take)) return std::nullopt;
    PendingSignIn sign_in{text(take, 0), text(take, 1), text(take, 3)};
    // A sign-in has expired once now reaches expires_at: at expires_at 1000, a call at now 1000
    // counts as expired.
    bool expired = now >= take.column_int(2);
    run(take);
    if (expired) return std::nullopt;
    return sign_in;
}

std::int64_t SqliteAuthStore::pending_sign_ins(std::int64_t now) {
    std::lock_guard lock(m_mutex);
    // Expired rows that have not been swept yet are not counted.
    auto count = prepare(m_db.get(), "SELECT count(*) FROM sign_ins WHERE expires_at > ?");
    count.bind_int(1, now);
    return next_row(count) ? count.column_int(0) : 0;
}

void SqliteAuthStore::put_ticket(std::string_view ticket, std::string_view email, std::int64_t expires_at,
                                 std::string_view app_challenge) {
    std::lock_guard lock(m_mutex);
    // A plain INSERT means a duplicate ticket hash makes the step fail and throw.
    auto insert =
        prepare(m_db.get(),
                "INSERT INTO tickets (ticket_hash, email, expires_at, app_challenge) VALUES (?, ?, ?, ?)");
    insert.bind_blob(1, sha256(ticket))
        .bind_text(2, email)
        .bind_int(3, expires_at)
        .bind_text(4, app_challenge);
    run(insert);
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
        auto take =
            prepare(m_db.get(),
                    "DELETE FROM tickets WHERE ticket_hash = ? RETURNING email, expires_at, app_challenge");
        take.bind_blob(1, sha256(ticket));
        // An unknown ticket returns before anything has changed, and the transaction rolls back.
        if (!next_row(take)) return redemption;
        redemption.email = text(take, 0);
        expired = now >= take.column_int(1);
        app_challenge = text(take, 2);
        run(take);
    }
    // Whatever else is wrong, the ticket is deleted all the same.
    redemption.outcome = ticket_outcome(expired, app_challenge, app_verifier);
    if (redemption.redeemed()) {
        // A new sign-in starts a new family of tokens.
        record_tokens(redemption.email, random_bytes(16), tokens);
    } else {
        // An email is returned only for a redeemed ticket.
        redemption.email.clear();
    }
    transaction.commit();
    return redemption;
}

// Runs inside the caller's transaction. It writes the refresh token as unspent under family, and
// writes the access-token row only when an access token id was issued.
void SqliteAuthStore::record_tokens(std::string_view email, std::string_view family,
                                    const IssuedTokens& tokens) {
    auto refresh = prepare(m_db.get(),
                           "INSERT INTO refresh_tokens (token_hash, email, expires_at, family, spent) "
                           "VALUES (?, ?, ?, ?, 0)");
    refresh.bind_blob(1, sha256(tokens.refresh_token)).bind_text(2, email);
    run(refresh.bind_int(3, tokens.refresh_expires_at).bind_blob(4, family));
    if (tokens.access_token_id.empty()) return;
    auto access = prepare(
        m_db.get(), "INSERT OR REPLACE INTO access_tokens (token_id, family, expires_at) VALUES (?, ?, ?)");
    access.bind_text(1, tokens.access_token_id).bind_blob(2, family).bind_int(3, tokens.access_expires_at);
    run(access);
}

Renewal SqliteAuthStore::renew(std::string_view refresh_token, const IssuedTokens& next, std::int64_t now) {
    std::lock_guard lock(m_mutex);
    sweep_now_and_then(now);
    Transaction transaction(m_db.get());
    Renewal renewal;
    std::string family;
    bool spent = false;
    {
        // The match requires expires_at > now, so an expired token is treated as unknown even
        // before a sweep removes it.
        auto find = prepare(
            m_db.get(),
            "SELECT email, family, spent FROM refresh_tokens WHERE token_hash = ? AND expires_at > ?");
        find.bind_blob(1, sha256(refresh_token)).bind_int(2, now);
        if (!next_row(find)) return renewal;
        renewal.email = text(find, 0);
        family = blob(find, 1);
        spent = find.column_int(2) != 0;
        run(find);
    }
    // A spent token presented again ends its whole family, and that ending is committed before the
    // reuse is reported.
    if (spent) {
        end_family(family, now);
        transaction.commit();
        return {Renewal::Outcome::reused, {}};
    }
    {
        // The presented token is marked spent rather than deleted, so a later use of it is still
        // recognised as reuse.
        auto spend = prepare(m_db.get(), "UPDATE refresh_tokens SET spent = 1 WHERE token_hash = ?");
        run(spend.bind_blob(1, sha256(refresh_token)));
    }
    // The new tokens join the old family, so one reuse ends every token that descends from the
    // same sign-in.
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
        auto find = prepare(m_db.get(), "SELECT family FROM refresh_tokens WHERE token_hash = ?");
        find.bind_blob(1, sha256(refresh_token));
        // There is no expiry check here, so a token that has expired but is not yet swept still
        // ends its family.
        if (!next_row(find)) return;
        family = blob(find, 0);
        run(find);
    }
    end_family(family, now);
    transaction.commit();
}

// Runs inside the caller's transaction.
void SqliteAuthStore::end_family(std::string_view family, std::int64_t now) {
    {
        // Denied until they would have expired anyway.
        auto deny =
            prepare(m_db.get(),
                    "INSERT OR REPLACE INTO denied_access_tokens (token_id, expires_at) "
                    "SELECT token_id, expires_at FROM access_tokens WHERE family = ? AND expires_at > ?");
        // Only tokens still live at now are copied. Each keeps its own expires_at, so a sweep
        // drops the denial once the token would have expired.
        run(deny.bind_blob(1, family).bind_int(2, now));
    }
    // Denials are copied before the access rows they read from are deleted; in the other order
    // there would be nothing to copy.
    for (const char* sql :
         {"DELETE FROM access_tokens WHERE family = ?", "DELETE FROM refresh_tokens WHERE family = ?"}) {
        auto remove = prepare(m_db.get(), sql);
        run(remove.bind_blob(1, family));
    }
}

bool SqliteAuthStore::access_token_denied(std::string_view access_token_id, std::int64_t now) {
    std::lock_guard lock(m_mutex);
    auto find =
        prepare(m_db.get(), "SELECT 1 FROM denied_access_tokens WHERE token_id = ? AND expires_at > ?");
    find.bind_text(1, access_token_id).bind_int(2, now);
    // An expired denial no longer counts, whether or not it has been swept.
    return next_row(find);
}

void SqliteAuthStore::sweep(std::int64_t now) {
    std::lock_guard lock(m_mutex);
    delete_expired(now);
}

void SqliteAuthStore::sweep_now_and_then(std::int64_t now) {
    // The sweep runs at most once per sweep_interval_seconds: with an interval of 60 and a last
    // sweep at 1000, calls up to 1059 skip it.
    if (now - m_last_sweep >= sweep_interval_seconds) delete_expired(now);
}

void SqliteAuthStore::delete_expired(std::int64_t now) {
    // The time is recorded first, so the interval counts from the start of this sweep even if a
    // delete throws.
    m_last_sweep = now;
    for (const char* sql :
         {"DELETE FROM sign_ins WHERE expires_at <= ?", "DELETE FROM tickets WHERE expires_at <= ?",
          "DELETE FROM refresh_tokens WHERE expires_at <= ?",
          "DELETE FROM access_tokens WHERE expires_at <= ?",
          "DELETE FROM denied_access_tokens WHERE expires_at <= ?"}) {
        // Each table is cleared by its own statement; only rows with expires_at at or before now
        // go.
        auto remove = prepare(m_db.get(), sql);
        run(remove.bind_int(1, now));
    }
}

}  // namespace quelvio::service::auth
