#pragma once
// A private in-memory database for a test.

#include <gtest/gtest.h>

#include "common/sqlite/database.hpp"

namespace quelvio::sqlite::testing {

inline DatabasePtr memory_database() {
    auto opened = open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 0);
    EXPECT_TRUE(opened.ok()) << opened.error();
    return opened.ok() ? std::move(opened).get() : nullptr;
}

}  // namespace quelvio::sqlite::testing
