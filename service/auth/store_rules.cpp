/*
 * Decides, alike for every store, whether a taken ticket is redeemed and how many of one client's
 * pending starts to evict.
 */
#include "auth/store_rules.hpp"

#include <algorithm>
#include <string>

#include "auth/crypto.hpp"
#include "auth/pkce.hpp"

namespace quelvio::service::auth {

Redemption::Outcome ticket_outcome(bool expired, std::string_view app_challenge,
                                   std::string_view app_verifier) {
    if (expired) return Redemption::Outcome::refused;
    // An empty verifier stays empty rather than being hashed, so it can match only a ticket that
    // carries no challenge.
    const std::string presented = app_verifier.empty() ? std::string() : pkce_challenge_s256(app_verifier);
    if (!equal_in_constant_time(presented, app_challenge)) return Redemption::Outcome::wrong_verifier;
    return Redemption::Outcome::redeemed;
}

std::int64_t starts_to_evict(std::int64_t rows, std::int64_t most_pending, std::int64_t client_starts) {
    // Example: with 12 rows, a limit of 10 and 8 starts from the busiest client, max(3, 2) gives 3
    // starts to evict.
    return std::max(rows - most_pending + 1, client_starts / 4);
}

}  // namespace quelvio::service::auth
