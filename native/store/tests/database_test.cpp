// The store's transactions on a connection of the test's own, where a page limit
// stands in for a disk that fills up in the middle of a write.

#include "store/database.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mounts.hpp"
#include "printing.hpp"

using namespace quelvio::store;
using quelvio::sqlite::DatabasePtr;
using quelvio::sqlite::execute;
using quelvio::sqlite::query_text;
using quelvio::testing::TempFolder;

namespace {

DatabasePtr open_plain(const std::string& name) {
    sqlite3* raw = nullptr;
    sqlite3_open_v2(name.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI,
                    nullptr);
    return DatabasePtr(raw);
}

std::vector<Entry> stored(sqlite3* db) {
    Contents contents = read_contents(db);
    EXPECT_EQ(contents.error, std::nullopt);
    return contents.entries;
}

}  // namespace

TEST(Database, AWriteThatRunsOutOfRoomLeavesNothingOfItsOpsBehind) {
    TempFolder temp;
    const auto file = temp.path() / "store.sqlite3";
    Connection connection = open_database(file);
    ASSERT_EQ(connection.mode, OpenMode::read_write) << connection.reason;
    sqlite3* db = connection.db.get();

    const std::vector<Op> before = {{"quelvio.conv.a", "first"}, {"quelvio.conv.index", "[\"a\"]"}};
    ASSERT_EQ(write_ops(db, before), std::nullopt);
    const auto pages = query_text(db, "PRAGMA page_count");
    ASSERT_TRUE(pages);
    // No page more than the file has now: the next write that needs room fails.
    ASSERT_TRUE(query_text(db, "PRAGMA max_page_count = " + *pages));

    const std::vector<Op> too_big = {
        {"quelvio.conv.index", "[\"a\",\"b\"]"},  // would fit on its own
        {"quelvio.conv.a", std::nullopt},
        {"quelvio.conv.b", std::string(256 * 1024, 'b')},
    };
    const auto error = write_ops(db, too_big);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, "database or disk is full");
    EXPECT_EQ(stored(db),
              (std::vector<Entry>{{"quelvio.conv.a", "first"}, {"quelvio.conv.index", "[\"a\"]"}}));
    EXPECT_TRUE(sqlite3_get_autocommit(db)) << "no transaction is left open";

    // Room again: the same ops go through on the same connection.
    ASSERT_TRUE(query_text(db, "PRAGMA max_page_count = 1000000"));
    ASSERT_EQ(write_ops(db, too_big), std::nullopt);
    const auto now = stored(db);
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now[0].key, "quelvio.conv.b");
    EXPECT_EQ(now[1], (Entry{"quelvio.conv.index", "[\"a\",\"b\"]"}));
}

TEST(Database, OpensInWalModeWithFullSynchronousWritesAndAnImportMarkerApart) {
    TempFolder temp;
    const auto file = temp.path() / "store.sqlite3";
    Connection connection = open_database(file);
    ASSERT_EQ(connection.mode, OpenMode::read_write) << connection.reason;
    sqlite3* db = connection.db.get();
    EXPECT_EQ(query_text(db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(query_text(db, "PRAGMA synchronous"), "2");  // FULL

    ASSERT_FALSE(import_entries(db, std::vector<Entry>{{"quelvio.voice", "1"}}).error);
    // The marker is not among the entries: the entries table alone is the page's data.
    EXPECT_EQ(query_text(db, "SELECT group_concat(key) FROM entries"), "quelvio.voice");
    EXPECT_TRUE(read_contents(db).imported);
}

TEST(Database, AFileWithoutTheTablesReadsAsEmpty) {
    TempFolder temp;
    const auto file = temp.path() / "other.sqlite3";
    {
        DatabasePtr other = open_plain(file.string());
        ASSERT_EQ(execute(other.get(), "CREATE TABLE unrelated (x)"), std::nullopt);
    }
    DatabasePtr db = open_plain(immutable_uri(file));
    ASSERT_TRUE(db);
    const Contents contents = read_contents(db.get());
    EXPECT_EQ(contents.error, std::nullopt);
    EXPECT_TRUE(contents.entries.empty());
    EXPECT_FALSE(contents.imported);
}

TEST(Database, ImmutableUrisEscapeEveryCharacterWithAMeaningInAUri) {
    EXPECT_EQ(immutable_uri("/home/a b/x?y#z%.sqlite3"), "file:/home/a%20b/x%3Fy%23z%25.sqlite3?immutable=1");
    EXPECT_EQ(immutable_uri("/d/\xc3\xa9"), "file:/d/%C3%A9?immutable=1");
}
