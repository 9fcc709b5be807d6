// Binding by type, reading columns back, and a failure kept until the statement is reset.

#include "common/sqlite/statement.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "common/sqlite/database.hpp"
#include "memory_database.hpp"

using namespace quelvio::sqlite;
using quelvio::sqlite::testing::memory_database;

TEST(SqliteStatement, EachTypeIsBoundAndReadBackAsItWas) {
    DatabasePtr db = memory_database();
    const std::string blob("a\0b\xff", 4);
    Statement statement(db.get(), "SELECT ?1, typeof(?1), ?2, typeof(?2), ?3, ?4, typeof(?4), NULL");
    statement.bind_text(1, "").bind_blob(2, blob).bind_int(3, std::numeric_limits<std::int64_t>::min());
    statement.bind_text(4, "caf\xc3\xa9", Binding::borrowed);
    ASSERT_EQ(statement.step(), SQLITE_ROW) << statement.failure().value_or("");
    EXPECT_EQ(statement.column_text(0), "");
    EXPECT_EQ(statement.column_text(1), "text") << "an empty text is '', never NULL";
    EXPECT_EQ(statement.column_blob(2), blob);
    EXPECT_EQ(statement.column_text(3), "blob");
    EXPECT_EQ(statement.column_int(4), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(statement.column_text(5), "caf\xc3\xa9");
    EXPECT_EQ(statement.column_text(6), "text");
    EXPECT_EQ(statement.column_text(7), "");
    EXPECT_EQ(statement.column_blob(7), "");
    EXPECT_EQ(statement.step(), SQLITE_DONE);
    EXPECT_EQ(statement.failure(), std::nullopt);
}

TEST(SqliteStatement, ACopiedValueIsSQLitesOwnAndABorrowedOneIsReadWhereItLies) {
    DatabasePtr db = memory_database();
    std::string copied = "first";
    std::string borrowed = "first";
    Statement statement(db.get(), "SELECT ?1, ?2");
    statement.bind_text(1, copied).bind_text(2, borrowed, Binding::borrowed);
    copied[0] = 'F';
    borrowed[0] = 'F';
    ASSERT_EQ(statement.step(), SQLITE_ROW);
    EXPECT_EQ(statement.column_text(0), "first");
    EXPECT_EQ(statement.column_text(1), "First");
}

TEST(SqliteStatement, AFailedBindIsAnsweredByStepWithoutRunningUntilReset) {
    DatabasePtr db = memory_database();
    ASSERT_EQ(execute(db.get(), "CREATE TABLE t (x NOT NULL)"), std::nullopt);
    Statement insert(db.get(), "INSERT INTO t (x) VALUES (?1)");
    insert.bind_int(2, 7).bind_int(1, 1);
    ASSERT_TRUE(insert.failure());
    EXPECT_EQ(*insert.failure(), "column index out of range");
    EXPECT_EQ(insert.step(), SQLITE_RANGE);
    EXPECT_EQ(query_int(db.get(), "SELECT count(*) FROM t"), 0) << "nothing ran";

    insert.reset();
    EXPECT_EQ(insert.failure(), std::nullopt);
    EXPECT_EQ(insert.bind_int(1, 1).step(), SQLITE_DONE);
    insert.reset();
    // A step that fails is kept the same way, with the connection's wording.
    EXPECT_EQ(insert.step(), SQLITE_CONSTRAINT) << "x is NULL once the bindings are cleared";
    EXPECT_EQ(insert.failure(), "NOT NULL constraint failed: t.x");
    EXPECT_EQ(insert.finish(), SQLITE_CONSTRAINT);
    EXPECT_EQ(query_int(db.get(), "SELECT count(*) FROM t"), 1);
}

TEST(SqliteStatement, OneThatCannotBePreparedSaysWhyAndNeverRuns) {
    DatabasePtr db = memory_database();
    for (const char* sql : {"SELEC 1", "SELECT * FROM missing", "  -- only a comment"}) {
        Statement statement(db.get(), sql);
        ASSERT_TRUE(statement.failure()) << sql;
        const int code = statement.bind_text(1, "x").bind_int(2, 1).step();
        EXPECT_NE(code, SQLITE_ROW) << sql;
        EXPECT_NE(code, SQLITE_DONE) << sql;
        statement.reset();
        EXPECT_TRUE(statement.failure()) << sql << ": a reset does not make it prepared";
    }
    EXPECT_EQ(Statement(db.get(), "SELEC 1").failure(), "near \"SELEC\": syntax error");
    EXPECT_EQ(Statement(db.get(), "SELECT * FROM missing").failure(), "no such table: missing");
}
