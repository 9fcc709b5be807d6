#pragma once
// The decisions every kind of sign-in store makes alike, so that a SQLite file and a
// PostgreSQL server answer the same calls the same way.
#include <cstdint>
#include <string_view>

#include "auth/auth_store.hpp"

namespace quelvio::service::auth {

// Writers delete expired rows at most this often on their own.
inline constexpr std::int64_t sweep_interval_seconds = 60;

// A taken ticket that had expired is refused; one whose start carried the application's
// challenge goes only to the verifier behind it, and one without only to no verifier.
Redemption::Outcome ticket_outcome(bool expired, std::string_view app_challenge,
                                   std::string_view app_verifier);

// How many of the busiest client's oldest starts to delete when `rows` pending starts
// fill the table of at most `most_pending`: enough to make room, and at least a quarter of
// its `client_starts` so that the search stays rare during a flood.
std::int64_t starts_to_evict(std::int64_t rows, std::int64_t most_pending, std::int64_t client_starts);

}  // namespace quelvio::service::auth
