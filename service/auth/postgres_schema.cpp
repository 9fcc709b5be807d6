/*
 * Keeps the PostgreSQL sign-in schema in step with this release. postgres_schema_steps exposes the
 * ordered SQL steps, and upgrade_postgres_schema applies those not yet recorded in
 * schema_versions. The whole upgrade runs in one transaction that first takes a transaction-scoped
 * advisory lock, so concurrent starts run one after another and the lock is released at commit or
 * rollback.
 */
#include "auth/postgres_schema.hpp"

#include <cstdint>
#include <string>

namespace quelvio::service::auth {

namespace {

// Taken for the length of an upgrade, so that one replica upgrades while the others wait.
constexpr std::int64_t upgrade_lock_key = 0x5175656c76696f53;  // "QuelvioS"

// Version 1: the tables and meanings of the SQLite file's version 2, bigint Unix seconds
// for times, bytea for digests.
constexpr const char* version_1 = R"sql(
CREATE TABLE sign_ins (
  state_hash bytea PRIMARY KEY,
  provider text NOT NULL,
  verifier text NOT NULL,
  expires_at bigint NOT NULL,
  client text NOT NULL DEFAULT '',
  created_at bigint NOT NULL DEFAULT 0,
  app_challenge text NOT NULL DEFAULT ''
);
CREATE INDEX sign_ins_expiry ON sign_ins (expires_at);
CREATE INDEX sign_ins_client ON sign_ins (client, created_at);
CREATE TABLE tickets (
  ticket_hash bytea PRIMARY KEY,
  email text NOT NULL,
  expires_at bigint NOT NULL,
  app_challenge text NOT NULL DEFAULT ''
);
CREATE INDEX tickets_expiry ON tickets (expires_at);
CREATE TABLE refresh_tokens (
  token_hash bytea PRIMARY KEY,
  email text NOT NULL,
  expires_at bigint NOT NULL,
  family bytea NOT NULL,
  spent boolean NOT NULL DEFAULT false
);
CREATE INDEX refresh_tokens_expiry ON refresh_tokens (expires_at);
CREATE INDEX refresh_tokens_family ON refresh_tokens (family);
CREATE TABLE access_tokens (
  token_id text PRIMARY KEY,
  family bytea NOT NULL,
  expires_at bigint NOT NULL
);
CREATE INDEX access_tokens_family ON access_tokens (family);
CREATE INDEX access_tokens_expiry ON access_tokens (expires_at);
CREATE TABLE denied_access_tokens (
  token_id text PRIMARY KEY,
  expires_at bigint NOT NULL
);
CREATE INDEX denied_access_tokens_expiry ON denied_access_tokens (expires_at);
)sql";

// Only one step exists, so a fresh database ends at version 1. A new step goes at the end, because
// its index is the version it upgrades from.
constexpr const char* steps[] = {version_1};

}  // namespace

std::span<const char* const> postgres_schema_steps() { return steps; }

void upgrade_postgres_schema(PostgresConnection& connection, std::span<const char* const> steps) {
    // known is the version the last step yields; with the single step above it is 1.
    const std::int64_t known = static_cast<std::int64_t>(steps.size());
    PostgresTransaction transaction(connection);
    // Before anything else: two replicas creating the same table at once would fail.
    connection.execute("SELECT pg_advisory_xact_lock($1)", {upgrade_lock_key});
    connection.execute(
        "CREATE TABLE IF NOT EXISTS schema_versions (version bigint PRIMARY KEY, "
        "applied_at timestamptz NOT NULL DEFAULT now())");
    // On an empty table max() is null and coalesces to 0, so every step runs.
    const std::int64_t version =
        connection.execute("SELECT coalesce(max(version), 0)::bigint FROM schema_versions").bigint(0, 0);
    if (version > known) {
        throw std::runtime_error("the sign-in database was written by a newer quelvio-service (schema " +
                                 std::to_string(version) + ", this one knows up to " + std::to_string(known) +
                                 ")");
    }
    // From version 0 with one step, step 0 runs version_1 and records version 1. Each record is
    // written in the same transaction as its SQL, so the tables and their recorded version commit
    // together.
    for (std::int64_t step = version; step < known; ++step) {
        connection.execute_script(steps[static_cast<std::size_t>(step)]);
        connection.execute("INSERT INTO schema_versions (version) VALUES ($1)", {step + 1});
    }
    transaction.commit();
}

}  // namespace quelvio::service::auth
