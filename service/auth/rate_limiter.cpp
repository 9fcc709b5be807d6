#include "auth/rate_limiter.hpp"

#include <algorithm>
#include <cmath>

namespace quelvio::service::auth {

RateLimiter::RateLimiter(int burst, std::chrono::milliseconds refill, std::size_t most_clients)
    : m_burst(std::max(1, burst)),
      m_refill(std::max(refill, std::chrono::milliseconds(1))),
      m_most_clients(std::max<std::size_t>(most_clients, 1)) {}

int RateLimiter::wait_seconds(const std::string& client, Clock::time_point now) {
    std::lock_guard lock(m_mutex);
    auto found = m_buckets.find(client);
    if (found == m_buckets.end()) {
        if (m_buckets.size() >= m_most_clients) forget_idle_clients(now);
        found = m_buckets.emplace(client, Bucket{m_burst, now}).first;
    }
    Bucket& bucket = found->second;
    const double earned = std::chrono::duration<double>(now - bucket.updated) / m_refill;
    bucket.tokens = std::min(m_burst, bucket.tokens + std::max(0.0, earned));
    bucket.updated = std::max(bucket.updated, now);
    if (bucket.tokens >= 1) {
        bucket.tokens -= 1;
        return 0;
    }
    const double wait = (1 - bucket.tokens) * m_refill.count();
    return std::max(1, static_cast<int>(std::ceil(wait)));
}

// A client whose bucket has filled up again is as good as new: forgetting it changes
// nothing. Should every tracked client still be busy (a flood from very many addresses),
// the table starts over rather than grow without bound.
void RateLimiter::forget_idle_clients(Clock::time_point now) {
    std::erase_if(m_buckets, [&](const auto& entry) {
        const Bucket& bucket = entry.second;
        return bucket.tokens + std::chrono::duration<double>(now - bucket.updated) / m_refill >= m_burst;
    });
    if (m_buckets.size() >= m_most_clients) m_buckets.clear();
}

}  // namespace quelvio::service::auth
