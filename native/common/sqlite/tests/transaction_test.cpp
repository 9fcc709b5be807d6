// The transaction guard: committed only when asked, rolled back on every other way out.

#include "common/sqlite/transaction.hpp"

#include <gtest/gtest.h>

#include "common/sqlite/database.hpp"
#include "common/testing/temp_folder.hpp"
#include "memory_database.hpp"

using namespace quelvio::sqlite;
using quelvio::sqlite::testing::memory_database;
using quelvio::testing::TempFolder;

TEST(SqliteTransaction, OnlyACommitKeepsWhatWasWritten) {
    DatabasePtr db = memory_database();
    ASSERT_EQ(execute(db.get(), "CREATE TABLE t (x)"), std::nullopt);
    {
        Transaction left(db.get());
        ASSERT_EQ(left.failure(), std::nullopt);
        ASSERT_EQ(execute(db.get(), "INSERT INTO t VALUES (1)"), std::nullopt);
    }
    EXPECT_TRUE(sqlite3_get_autocommit(db.get())) << "no transaction is left open";
    {
        Transaction kept(db.get(), Begin::deferred);
        ASSERT_EQ(execute(db.get(), "INSERT INTO t VALUES (2)"), std::nullopt);
        EXPECT_EQ(kept.commit(), std::nullopt);
    }
    EXPECT_EQ(query_text(db.get(), "SELECT group_concat(x) FROM t"), "2");
}

TEST(SqliteTransaction, AFailedCommitIsRolledBackWhenTheGuardGoes) {
    DatabasePtr db = memory_database();
    ASSERT_EQ(execute(db.get(),
                      "PRAGMA foreign_keys = ON;"
                      "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                      "CREATE TABLE child (parent REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED);"),
              std::nullopt);
    {
        Transaction transaction(db.get());
        ASSERT_EQ(execute(db.get(), "INSERT INTO child VALUES (1)"), std::nullopt);
        EXPECT_EQ(transaction.commit(), "FOREIGN KEY constraint failed");
        EXPECT_FALSE(sqlite3_get_autocommit(db.get())) << "SQLite keeps it open after this failure";
    }
    EXPECT_TRUE(sqlite3_get_autocommit(db.get()));
    EXPECT_EQ(query_int(db.get(), "SELECT count(*) FROM child"), 0);
}

TEST(SqliteTransaction, OneThatCannotBeginTouchesNothingOfTheOneOpen) {
    DatabasePtr db = memory_database();
    ASSERT_EQ(execute(db.get(), "CREATE TABLE t (x)"), std::nullopt);
    Transaction outer(db.get());
    ASSERT_EQ(execute(db.get(), "INSERT INTO t VALUES (1)"), std::nullopt);
    {
        Transaction inner(db.get());
        EXPECT_EQ(inner.failure(), "cannot start a transaction within a transaction");
    }
    EXPECT_FALSE(sqlite3_get_autocommit(db.get())) << "the outer one is still open";
    EXPECT_EQ(outer.commit(), std::nullopt);
    EXPECT_EQ(query_int(db.get(), "SELECT count(*) FROM t"), 1);
}

TEST(SqliteTransaction, AnImmediateOneTakesTheWriteLockAtOnce) {
    TempFolder temp;
    const std::string file = (temp.path() / "locks.sqlite3").string();
    constexpr int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    auto first = open(file, flags, 0);
    auto second = open(file, flags, 0);
    ASSERT_TRUE(first.ok() && second.ok());
    ASSERT_EQ(execute(first.get().get(), "CREATE TABLE t (x)"), std::nullopt);

    Transaction writing(first.get().get());
    ASSERT_EQ(writing.failure(), std::nullopt);
    {
        Transaction reading(second.get().get(), Begin::deferred);
        EXPECT_EQ(reading.failure(), std::nullopt) << "a deferred one locks nothing yet";
        EXPECT_EQ(query_int(second.get().get(), "SELECT count(*) FROM t"), 0);
    }
    Transaction other(second.get().get());
    EXPECT_EQ(other.failure(), "database is locked");
}
