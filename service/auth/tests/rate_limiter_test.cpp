#include "auth/rate_limiter.hpp"

#include <gtest/gtest.h>

namespace quelvio::service::auth {
namespace {

using namespace std::chrono_literals;

TEST(RateLimiter, ABurstThenOneEveryRefillPerClient) {
    RateLimiter limit(3, 2000ms);
    const auto start = RateLimiter::Clock::now();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(limit.wait_seconds("a", start), 0) << i;
    EXPECT_EQ(limit.wait_seconds("a", start), 2);
    EXPECT_EQ(limit.wait_seconds("a", start + 1500ms), 1) << "a refused request is not counted";
    EXPECT_EQ(limit.wait_seconds("b", start), 0) << "another client has its own share";
    EXPECT_EQ(limit.wait_seconds("a", start + 2000ms), 0);
    EXPECT_EQ(limit.wait_seconds("a", start + 2000ms), 2);
    // Idle long enough, it has its whole burst again, and no more.
    const auto later = start + 60s;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(limit.wait_seconds("a", later), 0) << i;
    EXPECT_GT(limit.wait_seconds("a", later), 0);
}

TEST(RateLimiter, ManyClientsDoNotGrowItWithoutBoundNorFreeABusyOne) {
    RateLimiter limit(2, 1000ms, 4);
    const auto start = RateLimiter::Clock::now();
    EXPECT_EQ(limit.wait_seconds("busy", start), 0);
    EXPECT_EQ(limit.wait_seconds("busy", start), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(limit.wait_seconds("idle-" + std::to_string(i), start), 0);
    // The idle ones refill and are forgotten to make room; the busy one is remembered.
    EXPECT_EQ(limit.wait_seconds("new", start + 1500ms), 0);
    EXPECT_EQ(limit.wait_seconds("busy", start + 1500ms), 0);
    EXPECT_GT(limit.wait_seconds("busy", start + 1500ms), 0);
}

}  // namespace
}  // namespace quelvio::service::auth
