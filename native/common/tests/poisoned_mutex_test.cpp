#include "common/poisoned_mutex.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

using quelvio::PoisonedMutex;

TEST(PoisonedMutex, AHolderEndingByAnExceptionMarksTheLockForGood) {
    PoisonedMutex<std::string> model("loaded");
    EXPECT_THROW(
        {
            auto guard = model.lock();
            *guard = "half-";
            throw std::runtime_error("decoder failed");
        },
        std::runtime_error);
    EXPECT_TRUE(model.failed());

    // The mark stays after later holders end normally, and the value is still reachable.
    {
        auto guard = model.lock();
        EXPECT_EQ(*guard, "half-");
    }
    EXPECT_TRUE(model.failed());
}

TEST(PoisonedMutex, NormalEndsLeaveNoMark) {
    PoisonedMutex<int> counter(1);
    {
        auto guard = counter.lock();
        *guard += 1;
    }
    {
        auto guard = counter.try_lock();
        ASSERT_TRUE(guard.has_value());
        EXPECT_EQ(**guard, 2);
    }
    // An exception thrown and caught inside the holder's scope is not the holder ending by it.
    {
        auto guard = counter.lock();
        try {
            throw std::runtime_error("handled");
        } catch (const std::exception&) {
        }
    }
    EXPECT_FALSE(counter.failed());
}

TEST(PoisonedMutex, AGuardTakenWhileUnwindingMarksOnlyIfItsOwnHolderThrows) {
    // A guard taken inside a destructor that runs during unwinding sees one uncaught
    // exception at entry already; ending normally there is not a failure.
    PoisonedMutex<int> value;
    struct Cleanup {
        PoisonedMutex<int>& value;
        ~Cleanup() {
            auto guard = value.lock();
            *guard = 7;
        }
    };
    try {
        Cleanup cleanup{value};
        throw std::runtime_error("elsewhere");
    } catch (const std::exception&) {
    }
    EXPECT_FALSE(value.failed());
    EXPECT_EQ(*value.lock(), 7);
}

TEST(PoisonedMutex, TryLockWhileHeldGivesNothing) {
    PoisonedMutex<int> value;
    auto held = value.lock();
    bool other_got_it = true;
    std::thread([&] { other_got_it = value.try_lock().has_value(); }).join();
    EXPECT_FALSE(other_got_it);
    EXPECT_FALSE(value.failed());
}

TEST(PoisonedMutex, MarkFailedMarksWithoutAnException) {
    PoisonedMutex<int> value;
    {
        auto guard = value.lock();
        guard.mark_failed();
        EXPECT_TRUE(value.failed());
    }
    EXPECT_TRUE(value.failed());
}

TEST(PoisonedMutex, AMovedGuardMarksOnceFromItsNewOwner) {
    PoisonedMutex<int> value;
    EXPECT_THROW(
        {
            auto first = value.lock();
            auto second = std::move(first);  // the moved-from guard must not unlock or mark
            throw std::runtime_error("late failure");
        },
        std::runtime_error);
    EXPECT_TRUE(value.failed());
    EXPECT_TRUE(value.try_lock().has_value());  // released exactly once
}
