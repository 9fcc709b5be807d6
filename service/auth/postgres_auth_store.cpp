/*
 * Implements the sign-in store on PostgreSQL through a connection pool, each public method
 * borrowing one connection for a single run. Pending sign-ins and tickets are taken with one
 * DELETE ... RETURNING, so only one caller gets a row. Refresh tokens form families, and renew,
 * end_sign_in and reuse detection change a family only under its advisory lock inside a
 * transaction. Secrets are stored and looked up only by their SHA-256 digest. put_sign_in,
 * redeem_ticket and renew also trigger an occasional sweep of expired rows.
 */
#include "auth/postgres_auth_store.hpp"

#include <algorithm>
#include <cstring>

#include "auth/crypto.hpp"
#include "auth/postgres_schema.hpp"
#include "auth/store_rules.hpp"

namespace quelvio::service::auth {

namespace {

// Classes of the advisory locks of two keys (class, key), a space apart from the one-key
// lock of the schema upgrade.
constexpr std::int64_t pending_room_lock = 0x51565031;  // making room among pending starts; key 0
constexpr std::int64_t family_lock = 0x51565032;        // a family's; key: its first four bytes

using Param = PostgresParam;

// Lookups hash the presented secret the same way, so the tables hold digests rather than the
// secrets themselves.
Param digest_of(std::string_view secret) { return Param::bytea(sha256(secret)); }

// Every change to a family's rows happens under its lock, taken before any row lock, so a
// renewal never adds a token to a family that a reuse or a logout is ending at that moment.
void lock_family(PostgresConnection& db, std::string_view family) {
    // Fewer than four bytes leave the rest of the key zero; families sharing their first four
    // bytes share a lock, which only makes them wait on each other.
    std::int32_t key = 0;
    std::memcpy(&key, family.data(), std::min(sizeof key, family.size()));
    // The transaction-level form is released at COMMIT or ROLLBACK, so callers hold a
    // PostgresTransaction when they call this; outside one it would end with this statement.
    db.execute("SELECT pg_advisory_xact_lock($1::integer, $2::integer)",
               {family_lock, static_cast<std::int64_t>(key)});
}

// The family of a refresh token, or none. A token's family never changes.
std::optional<std::string> family_of(PostgresConnection& db, std::string_view refresh_token) {
    PostgresResult found =
        db.execute("SELECT family FROM refresh_tokens WHERE token_hash = $1", {digest_of(refresh_token)});
    if (found.rows() == 0) return std::nullopt;
    return found.bytes(0, 0);
}

void record_tokens(PostgresConnection& db, std::string_view email, std::string_view family,
                   const IssuedTokens& tokens) {
    // The new refresh token starts unspent; renew later sets spent, and finding it already true is
    // what marks reuse.
    db.execute(
        "INSERT INTO refresh_tokens (token_hash, email, expires_at, family, spent) VALUES ($1, $2, $3, $4, "
        "false)",
        {digest_of(tokens.refresh_token), email, tokens.refresh_expires_at, Param::bytea(family)});
    // Without an access-token id only the refresh row is written, so end_family has no access
    // token of this issue to deny.
    if (tokens.access_token_id.empty()) return;
    db.execute(
        "INSERT INTO access_tokens (token_id, family, expires_at) VALUES ($1, $2, $3) "
        "ON CONFLICT (token_id) DO UPDATE SET family = excluded.family, expires_at = excluded.expires_at",
        {tokens.access_token_id, Param::bytea(family), tokens.access_expires_at});
}

// Under the family's lock.
void end_family(PostgresConnection& db, std::string_view family, std::int64_t now) {
    // Denied until they would have expired anyway.
    db.execute(
        "INSERT INTO denied_access_tokens (token_id, expires_at) "
        "SELECT token_id, expires_at FROM access_tokens WHERE family = $1 AND expires_at > $2 "
        "ON CONFLICT (token_id) DO UPDATE SET expires_at = excluded.expires_at",
        {Param::bytea(family), now});
    // Runs after the copy above, so the deny list already holds every unexpired id of the family
    // when its rows go.
    db.execute("DELETE FROM access_tokens WHERE family = $1", {Param::bytea(family)});
    db.execute("DELETE FROM refresh_tokens WHERE family = $1", {Param::bytea(family)});
}

std::int64_t count_sign_ins(PostgresConnection& db) {
    return db.execute("SELECT count(*) FROM sign_ins").bigint(0, 0);
}

// Under the pending-room lock, so that replicas together keep to `most_pending`.
void make_room_for_sign_in(PostgresConnection& db, std::int64_t now, std::int64_t most_pending) {
    // Nothing is deleted while below the limit; at or above it, expired starts go first, then the
    // busiest client's oldest. With most_pending 100 and 100 rows, of which 5 expired, 95 remain
    // and the loop never runs.
    std::int64_t rows = count_sign_ins(db);
    if (rows < most_pending) return;
    db.execute("DELETE FROM sign_ins WHERE expires_at <= $1", {now});
    rows = count_sign_ins(db);
    // With most_pending at 0, rows >= 0 would always hold; comparing against 1 stops once the
    // table is empty.
    while (rows >= std::max<std::int64_t>(most_pending, 1)) {
        // The busiest client; between equals, the one whose oldest start is oldest.
        PostgresResult busiest = db.execute(
            "SELECT client, count(*) FROM sign_ins GROUP BY client ORDER BY count(*) DESC, min(created_at) "
            "ASC "
            "LIMIT 1");
        if (busiest.rows() == 0) return;
        const std::string client = busiest.bytes(0, 0);
        const std::int64_t evict = starts_to_evict(rows, most_pending, busiest.bigint(0, 1));
        db.execute(
            "DELETE FROM sign_ins WHERE state_hash IN (SELECT state_hash FROM sign_ins WHERE client = $1 "
            "ORDER BY created_at ASC LIMIT $2)",
            {client, evict});
        const std::int64_t left = count_sign_ins(db);
        // An eviction that removed nothing would repeat forever, so the loop ends and the insert
        // goes ahead over the limit.
        if (left == rows) return;
        rows = left;
    }
}

}  // namespace

// PostgresError texts already carry the server; any other runtime_error from the schema upgrade
// gets the target's description appended. A URL that cannot be read throws from the member
// initializer, outside this try.
PostgresAuthStore::PostgresAuthStore(const std::string& url, std::size_t most_connections)
    : m_pool(PostgresTarget(url), most_connections) {
    try {
        m_pool.run([](PostgresConnection& db) { upgrade_postgres_schema(db, postgres_schema_steps()); });
    } catch (const PostgresError&) {
        throw;  // names the server already
    } catch (const std::runtime_error& error) {
        throw std::runtime_error(std::string(error.what()) + " (" + m_pool.target().description() + ")");
    }
}

void PostgresAuthStore::put_sign_in(std::string_view state, const PendingSignIn& sign_in,
                                    std::string_view client, std::int64_t now, std::int64_t expires_at,
                                    std::int64_t most_pending) {
    sweep_now_and_then(now);
    m_pool.run([&](PostgresConnection& db) {
        PostgresTransaction transaction(db);
        // Key 0 under one class makes every put_sign_in on every replica wait its turn, so
        // counting and evicting see no concurrent inserts.
        db.execute("SELECT pg_advisory_xact_lock($1::integer, 0)", {pending_room_lock});
        make_room_for_sign_in(db, now, most_pending);
        // A repeated state replaces the earlier start instead of failing.
        db.execute(
            "INSERT INTO sign_ins (state_hash, provider, verifier, expires_at, client, created_at, "
            "app_challenge) "
            "VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (state_hash) DO UPDATE SET provider = "
            "excluded.provider, verifier = excluded.verifier, expires_at = excluded.expires_at, client = "
            "excluded.client, created_at = excluded.created_at, app_challenge = excluded.app_challenge",
            {digest_of(state), sign_in.provider, sign_in.verifier, expires_at, client, now,
             sign_in.app_challenge});
        transaction.commit();
    });
}

std::optional<PendingSignIn> PostgresAuthStore::take_sign_in(std::string_view state, std::int64_t now) {
    return m_pool.run([&](PostgresConnection& db) -> std::optional<PendingSignIn> {
        // One DELETE ... RETURNING without a transaction: the row goes whether or not it has
        // expired, and only one caller gets it back.
        PostgresResult taken = db.execute(
            "DELETE FROM sign_ins WHERE state_hash = $1 RETURNING provider, verifier, expires_at, "
            "app_challenge",
            {digest_of(state)});
        // Column 2 is expires_at: taken at now 1000 with expires_at 1000 gives nothing, since the
        // expiry instant itself already counts as expired.
        if (taken.rows() == 0 || now >= taken.bigint(0, 2)) return std::nullopt;
        return PendingSignIn{taken.bytes(0, 0), taken.bytes(0, 1), taken.bytes(0, 3)};
    });
}

std::int64_t PostgresAuthStore::pending_sign_ins(std::int64_t now) {
    return m_pool.run([&](PostgresConnection& db) {
        return db.execute("SELECT count(*) FROM sign_ins WHERE expires_at > $1", {now}).bigint(0, 0);
    });
}

void PostgresAuthStore::put_ticket(std::string_view ticket, std::string_view email, std::int64_t expires_at,
                                   std::string_view app_challenge) {
    m_pool.run([&](PostgresConnection& db) {
        db.execute(
            "INSERT INTO tickets (ticket_hash, email, expires_at, app_challenge) VALUES ($1, $2, $3, $4)",
            {digest_of(ticket), email, expires_at, app_challenge});
    });
}

Redemption PostgresAuthStore::redeem_ticket(std::string_view ticket, std::string_view app_verifier,
                                            const IssuedTokens& tokens, std::int64_t now) {
    sweep_now_and_then(now);
    return m_pool.run([&](PostgresConnection& db) {
        PostgresTransaction transaction(db);
        // A second replica deleting the same row waits for this transaction and then finds nothing.
        PostgresResult taken = db.execute(
            "DELETE FROM tickets WHERE ticket_hash = $1 RETURNING email, expires_at, app_challenge",
            {digest_of(ticket)});
        Redemption redemption;
        // An unknown or already redeemed ticket leaves the default Redemption and rolls back an
        // empty transaction.
        if (taken.rows() == 0) return redemption;
        // Whatever else is wrong, the ticket is deleted all the same.
        redemption.outcome = ticket_outcome(now >= taken.bigint(0, 1), taken.bytes(0, 2), app_verifier);
        if (redemption.redeemed()) {
            redemption.email = taken.bytes(0, 0);
            // A new sign-in starts a new family of tokens.
            record_tokens(db, redemption.email, random_bytes(16), tokens);
        }
        transaction.commit();
        return redemption;
    });
}

Renewal PostgresAuthStore::renew(std::string_view refresh_token, const IssuedTokens& next, std::int64_t now) {
    sweep_now_and_then(now);
    return m_pool.run([&](PostgresConnection& db) {
        PostgresTransaction transaction(db);
        // Read before locking because the lock key comes from the family; since a token's family
        // never changes, the value still holds once the lock is taken.
        const std::optional<std::string> family = family_of(db, refresh_token);
        if (!family) return Renewal{};
        lock_family(db, *family);
        // Read again under the lock: a renewal that got there first has spent it by now.
        PostgresResult found =
            db.execute("SELECT email, spent FROM refresh_tokens WHERE token_hash = $1 AND expires_at > $2",
                       {digest_of(refresh_token), now});
        if (found.rows() == 0) return Renewal{};
        // A spent token presented again ends its whole family, denying its live access tokens and
        // deleting its refresh tokens, and that change is committed.
        if (found.boolean(0, 1)) {
            end_family(db, *family, now);
            transaction.commit();
            return Renewal{Renewal::Outcome::reused, {}};
        }
        Renewal renewal{Renewal::Outcome::renewed, found.bytes(0, 0)};
        // The old token is kept but marked spent, so a later replay of it is recognised as reuse
        // until it expires.
        db.execute("UPDATE refresh_tokens SET spent = true WHERE token_hash = $1",
                   {digest_of(refresh_token)});
        record_tokens(db, renewal.email, *family, next);
        transaction.commit();
        return renewal;
    });
}

void PostgresAuthStore::end_sign_in(std::string_view refresh_token, std::int64_t now) {
    m_pool.run([&](PostgresConnection& db) {
        PostgresTransaction transaction(db);
        const std::optional<std::string> family = family_of(db, refresh_token);
        // An unknown token ends nothing; the transaction's destructor rolls back.
        if (!family) return;
        lock_family(db, *family);
        end_family(db, *family, now);
        transaction.commit();
    });
}

bool PostgresAuthStore::access_token_denied(std::string_view access_token_id, std::int64_t now) {
    return m_pool.run([&](PostgresConnection& db) {
        // Only denials still before their expiry count, so a row the sweep has not yet removed is
        // ignored.
        return db.execute("SELECT true FROM denied_access_tokens WHERE token_id = $1 AND expires_at > $2",
                          {access_token_id, now})
                   .rows() > 0;
    });
}

void PostgresAuthStore::sweep(std::int64_t now) {
    // Set before the work so a concurrent sweep_now_and_then sees the new time at once; each table
    // loses only rows whose expiry is at or before now.
    m_last_sweep = now;
    m_pool.run([&](PostgresConnection& db) {
        for (const char* sql :
             {"DELETE FROM sign_ins WHERE expires_at <= $1", "DELETE FROM tickets WHERE expires_at <= $1",
              "DELETE FROM refresh_tokens WHERE expires_at <= $1",
              "DELETE FROM access_tokens WHERE expires_at <= $1",
              "DELETE FROM denied_access_tokens WHERE expires_at <= $1"}) {
            db.execute(sql, {now});
        }
    });
}

// One caller of this replica sweeps; the others go on.
void PostgresAuthStore::sweep_now_and_then(std::int64_t now) {
    std::int64_t last = m_last_sweep.load();
    // compare_exchange_strong lets just one thread that read the same old value win; the others
    // find m_last_sweep changed and skip. With m_last_sweep starting at 0, the first call with now
    // at least sweep_interval_seconds sweeps.
    if (now - last >= sweep_interval_seconds && m_last_sweep.compare_exchange_strong(last, now)) sweep(now);
}

}  // namespace quelvio::service::auth
