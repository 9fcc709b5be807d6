#pragma once
// The sign-in tables on PostgreSQL and their versions. Each version is one step of SQL,
// applied in order and recorded in `schema_versions`; an older database is upgraded in
// place, in one transaction under an advisory lock, so that replicas starting together
// on an empty database wait for one another instead of failing.
#include <span>

#include "auth/postgres_connection.hpp"

namespace quelvio::service::auth {

// The steps this release knows: index i brings version i to version i + 1.
std::span<const char* const> postgres_schema_steps();

// Brings the database to the last of `steps`. Throws when it holds a version beyond them
// (written by a newer release), naming both.
void upgrade_postgres_schema(PostgresConnection& connection, std::span<const char* const> steps);

}  // namespace quelvio::service::auth
