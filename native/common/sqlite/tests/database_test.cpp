// Opening, scripts, single values, and SQLite's wording of failures.

#include "common/sqlite/database.hpp"

#include <gtest/gtest.h>

#include "common/testing/temp_folder.hpp"
#include "memory_database.hpp"

using namespace quelvio::sqlite;
using quelvio::sqlite::testing::memory_database;
using quelvio::testing::TempFolder;

TEST(SqliteDatabase, AScriptRunsStatementByStatementAndStopsAtTheFirstFailure) {
    DatabasePtr db = memory_database();
    const quelvio::ErrorText error = execute(db.get(),
                                             "CREATE TABLE t (x);\n"
                                             "INSERT INTO t VALUES (1); -- a comment between\n"
                                             "INSERT INTO missing VALUES (2);\n"
                                             "INSERT INTO t VALUES (3);");
    EXPECT_EQ(error, "no such table: missing");
    EXPECT_EQ(query_text(db.get(), "SELECT group_concat(x) FROM t"), "1");

    EXPECT_EQ(execute(db.get(), "INSERT INTO t VALUES (4);  -- trailing comment\n  "), std::nullopt);
    EXPECT_EQ(execute(db.get(), ""), std::nullopt);
    EXPECT_EQ(query_text(db.get(), "SELECT group_concat(x) FROM t"), "1,4");
}

TEST(SqliteDatabase, ASingleValueIsReadOrNothingWhenThereIsNone) {
    DatabasePtr db = memory_database();
    EXPECT_EQ(query_text(db.get(), "PRAGMA journal_mode"), "memory");
    EXPECT_EQ(query_int(db.get(), "PRAGMA user_version"), 0);
    EXPECT_EQ(query_int(db.get(), "SELECT 1 WHERE 0"), std::nullopt);
    EXPECT_EQ(query_text(db.get(), "SELECT nothing FROM nowhere"), std::nullopt);
}

TEST(SqliteDatabase, AFileThatCannotBeOpenedIsAnErrorWithTheSystemsWords) {
    TempFolder temp;
    const auto missing = open((temp.path() / "no-such-folder" / "x.sqlite3").string(),
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 0);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "unable to open database file (No such file or directory)");

    const auto opened =
        open((temp.path() / "x.sqlite3").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 0);
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(execute(opened.get().get(), "CREATE TABLE t (x)"), std::nullopt);
}

TEST(SqliteDatabase, ErrorTextsFallBackToTheCodeWithoutAFailureOnTheConnection) {
    DatabasePtr db = memory_database();
    EXPECT_EQ(error_text(nullptr, SQLITE_FULL), "database or disk is full");
    EXPECT_EQ(error_text(db.get(), SQLITE_READONLY), "attempt to write a readonly database");
    ASSERT_TRUE(query_text(db.get(), "PRAGMA max_page_count = 1"));
    ASSERT_EQ(execute(db.get(), "CREATE TABLE t (x)"), "database or disk is full");
    EXPECT_EQ(error_text(db.get(), SQLITE_FULL), "database or disk is full")
        << "a page limit is no system failure: nothing in brackets";
}
