#pragma once
// Request limits per client (token buckets): `burst` requests at once, then one more every
// `refill`. Kept in memory, so each replica counts its own. Safe from any thread.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quelvio::service::auth {

class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;

    RateLimiter(int burst, std::chrono::milliseconds refill, std::size_t most_clients = 1 << 16);

    // Counts a request of `client`: 0 when it may go ahead, otherwise the whole seconds
    // until it may (for Retry-After; the request is not counted then).
    int wait_seconds(const std::string& client, Clock::time_point now);

private:
    struct Bucket {
        double tokens = 0;
        Clock::time_point updated;
    };

    void forget_idle_clients(Clock::time_point now);

    const double m_burst;
    const std::chrono::duration<double> m_refill;
    const std::size_t m_most_clients;
    std::mutex m_mutex;
    std::unordered_map<std::string, Bucket> m_buckets;
};

}  // namespace quelvio::service::auth
