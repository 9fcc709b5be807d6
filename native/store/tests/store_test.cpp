// The store over real files: what it keeps across restarts, the one-time import, and
// what a full disk or a read-only folder does to it.

#include "store/store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mounts.hpp"
#include "printing.hpp"

using namespace quelvio;
using quelvio::store::Entry;
using quelvio::store::Op;
using quelvio::testing::TempFolder;

namespace fs = std::filesystem;

namespace {

Op set(std::string key, std::string value) { return {std::move(key), std::move(value)}; }
Op removal(std::string key) { return {std::move(key), std::nullopt}; }

std::vector<Entry> entries_of(const StoreSnapshot& snapshot) { return snapshot.entries; }

// Stored values as a store of a fresh run reads them.
StoreSnapshot reopened(const fs::path& folder) {
    Store store;
    return store.load(folder);
}

const std::vector<Entry> kSeed = {
    {"quelvio.conv.a1", R"({"id":"a1","title":"Market trip","messages":[]})"},
    {"quelvio.conv.index", R"([{"id":"a1","title":"Market trip","createdAt":1,"updatedAt":2}])"},
    {"quelvio.favorites", "[]"},
};

void seed(const fs::path& folder) {
    Store store;
    std::vector<Op> ops;
    for (const auto& [key, value] : kSeed) ops.push_back(set(key, value));
    ASSERT_EQ(store.write(folder, ops), std::nullopt);
}

}  // namespace

TEST(Store, KeepsWhatWasWrittenAcrossRestartsOrderedByKey) {
    TempFolder temp;
    const fs::path folder = temp.path() / "missing" / "com.quelvio.app";
    const std::string large(1 << 20, 'x');
    {
        Store store;
        const StoreSnapshot empty = store.load(folder);
        EXPECT_TRUE(empty.entries.empty());
        EXPECT_TRUE(empty.writable) << empty.error;
        EXPECT_FALSE(empty.imported);
        EXPECT_EQ(empty.error, "");

        ASSERT_EQ(
            store.write(folder,
                        std::vector<Op>{set("quelvio.voice", "\"af_sky\""), set("quelvio.welcome.seen", "1"),
                                        set("quelvio.conv.big", large), set("quelvio.empty", "")}),
            std::nullopt);
        // Later ops of a call win over earlier ones of the same key; a removal of a key
        // that is not there is no failure.
        ASSERT_EQ(
            store.write(folder, std::vector<Op>{set("quelvio.settings", R"({"vadPause":1.4})"),
                                                set("quelvio.voice", "\"Élodie — ✓\""),
                                                removal("quelvio.welcome.seen"), removal("quelvio.nothing"),
                                                set("quelvio.settings", R"({"vadPause":2})")}),
            std::nullopt);
    }
    EXPECT_TRUE(fs::is_regular_file(folder / "store.sqlite3"));
    const StoreSnapshot snapshot = reopened(folder);
    EXPECT_TRUE(snapshot.writable);
    EXPECT_EQ(entries_of(snapshot), (std::vector<Entry>{{"quelvio.conv.big", large},
                                                        {"quelvio.empty", ""},
                                                        {"quelvio.settings", R"({"vadPause":2})"},
                                                        {"quelvio.voice", "\"Élodie — ✓\""}}));
}

TEST(Store, ImportsOnceAndNeverOverTheStoredValues) {
    TempFolder temp;
    Store store;
    ASSERT_EQ(store.write(temp.path(), std::vector<Op>{set("quelvio.settings", "new")}), std::nullopt);

    const StoreSnapshot first = store.import(
        temp.path(), std::vector<Entry>{{"quelvio.settings", "old"}, {"quelvio.conv.index", "[1]"}});
    EXPECT_TRUE(first.imported);
    EXPECT_EQ(first.error, "");
    EXPECT_EQ(entries_of(first),
              (std::vector<Entry>{{"quelvio.conv.index", "[1]"}, {"quelvio.settings", "new"}}));

    // A second import, in this run or a later one, changes nothing.
    const StoreSnapshot again = store.import(temp.path(), std::vector<Entry>{{"quelvio.favorites", "[2]"}});
    EXPECT_TRUE(again.imported);
    EXPECT_EQ(entries_of(again), entries_of(first));
    Store later;
    EXPECT_TRUE(later.load(temp.path()).imported);
    EXPECT_EQ(entries_of(later.import(temp.path(), std::vector<Entry>{{"quelvio.voice", "x"}})),
              entries_of(first));
}

TEST(Store, NothingToOpenGivesAnEmptySnapshotWithTheReason) {
    TempFolder temp;
    const fs::path folder = temp.path() / "not-a-folder";
    std::ofstream(folder) << "a file where the data folder should be";

    Store store;
    const StoreSnapshot snapshot = store.load(folder);
    EXPECT_TRUE(snapshot.entries.empty());
    EXPECT_FALSE(snapshot.writable);
    EXPECT_FALSE(snapshot.imported);
    EXPECT_NE(snapshot.error, "");
    const auto refused = store.write(folder, std::vector<Op>{set("quelvio.voice", "1")});
    ASSERT_TRUE(refused.has_value());
    EXPECT_NE(*refused, "");
    EXPECT_FALSE(store.import(folder, kSeed).imported);

    // The folder becomes usable: the same store writes there now.
    fs::remove(folder);
    EXPECT_EQ(store.write(folder, std::vector<Op>{set("quelvio.voice", "1")}), std::nullopt);
    EXPECT_TRUE(store.load(folder).writable);
    EXPECT_EQ(entries_of(reopened(folder)), (std::vector<Entry>{{"quelvio.voice", "1"}}));
}

// ---- Full disks and read-only folders, on real mounts. ----

TEST(Store, AFullDiskAtStartStillLoadsAndWritesOnceThereIsRoomAgain) {
    TempFolder temp;
    auto tmpfs = quelvio::testing::mount_tmpfs(temp.path(), 1 << 20);
    QUELVIO_REQUIRE_MOUNT(tmpfs, "private tmpfs");
    seed(temp.path());
    const fs::path filler = temp.path() / "filler";
    ASSERT_GT(quelvio::testing::fill_disk(filler), 0u);

    Store store;
    StoreSnapshot snapshot = store.load(temp.path());
    EXPECT_EQ(entries_of(snapshot), kSeed);
    EXPECT_FALSE(snapshot.writable);
    EXPECT_NE(snapshot.error, "");
    std::cout << "full disk at start: " << snapshot.error << "\n";

    // Every write is tried, fails with SQLite's text and leaves the stored data alone.
    const std::string conversation(64 * 1024, 'c');
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto refused = store.write(
            temp.path(), std::vector<Op>{set("quelvio.conv.b2", conversation), removal("quelvio.conv.a1")});
        ASSERT_TRUE(refused.has_value());
        EXPECT_NE(*refused, "");
    }
    EXPECT_FALSE(store.import(temp.path(), std::vector<Entry>{{"quelvio.voice", "1"}}).imported);
    snapshot = store.load(temp.path());
    EXPECT_EQ(entries_of(snapshot), kSeed);
    EXPECT_FALSE(snapshot.writable);

    // Room again: the next write of the same run goes through.
    fs::remove(filler);
    EXPECT_EQ(store.write(temp.path(), std::vector<Op>{set("quelvio.conv.b2", conversation)}), std::nullopt);
    snapshot = store.load(temp.path());
    EXPECT_TRUE(snapshot.writable);
    EXPECT_EQ(snapshot.error, "");
    EXPECT_EQ(snapshot.entries.size(), kSeed.size() + 1);

    std::vector<Entry> expected = kSeed;
    expected.insert(expected.begin() + 1, {"quelvio.conv.b2", conversation});
    EXPECT_EQ(entries_of(reopened(temp.path())), expected);
}

TEST(Store, AReadOnlyFolderOrFileStillLoadsRefusesWritesAndLosesNothing) {
    for (const bool whole_folder : {true, false}) {
        SCOPED_TRACE(whole_folder ? "read-only folder" : "read-only file");
        TempFolder temp;
        seed(temp.path());
        auto read_only =
            quelvio::testing::mount_read_only(whole_folder ? temp.path() : temp.path() / "store.sqlite3");
        QUELVIO_REQUIRE_MOUNT(read_only, "private read-only mount");

        Store store;
        StoreSnapshot snapshot = store.load(temp.path());
        EXPECT_EQ(entries_of(snapshot), kSeed);
        EXPECT_FALSE(snapshot.writable);
        EXPECT_FALSE(snapshot.imported);
        EXPECT_NE(snapshot.error, "");
        std::cout << (whole_folder ? "read-only folder: " : "read-only file: ") << snapshot.error << "\n";

        const auto refused = store.write(temp.path(), std::vector<Op>{removal("quelvio.conv.a1")});
        ASSERT_TRUE(refused.has_value());
        EXPECT_NE(*refused, "");
        const StoreSnapshot not_imported =
            store.import(temp.path(), std::vector<Entry>{{"quelvio.voice", "1"}});
        EXPECT_FALSE(not_imported.imported);
        EXPECT_EQ(entries_of(not_imported), kSeed);

        // Writable again: the same store writes, and everything is there.
        read_only.mount.reset();
        EXPECT_EQ(store.write(temp.path(), std::vector<Op>{set("quelvio.voice", "1")}), std::nullopt);
        EXPECT_TRUE(store.load(temp.path()).writable);
        std::vector<Entry> expected = kSeed;
        expected.push_back({"quelvio.voice", "1"});
        EXPECT_EQ(entries_of(reopened(temp.path())), expected);
    }
}

TEST(Store, ChangesLeftInTheJournalByACrashAreNeverWrittenOverUnseen) {
    TempFolder crashed, temp;
    // A run that ended without closing the file: its last write is only in the WAL.
    {
        Store store;
        ASSERT_EQ(store.write(crashed.path(), std::vector<Op>{set("quelvio.conv.index", "[\"a\"]")}),
                  std::nullopt);
        sqlite::DatabasePtr held;
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open((crashed.path() / "store.sqlite3").c_str(), &raw), SQLITE_OK);
        held.reset(raw);
        ASSERT_TRUE(sqlite::query_text(raw, "PRAGMA wal_checkpoint(TRUNCATE)"));
        ASSERT_EQ(sqlite::execute(raw, "PRAGMA wal_autocheckpoint = 0"), std::nullopt);
        ASSERT_EQ(store.write(crashed.path(), std::vector<Op>{set("quelvio.conv.index", "[\"a\",\"b\"]")}),
                  std::nullopt);
        for (const char* name : {"store.sqlite3", "store.sqlite3-wal"})
            fs::copy_file(crashed.path() / name, temp.path() / name);
    }
    ASSERT_GT(fs::file_size(temp.path() / "store.sqlite3-wal"), 0u);
    auto read_only = quelvio::testing::mount_read_only(temp.path());
    QUELVIO_REQUIRE_MOUNT(read_only, "private read-only mount");

    Store store;
    const StoreSnapshot partial = store.load(temp.path());
    EXPECT_FALSE(partial.writable);
    EXPECT_EQ(entries_of(partial), (std::vector<Entry>{{"quelvio.conv.index", "[\"a\"]"}}));

    // Writable again, but the page's values were built on what it was given: refused.
    read_only.mount.reset();
    const auto refused =
        store.write(temp.path(), std::vector<Op>{set("quelvio.conv.index", "[\"a\",\"c\"]")});
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(*refused, "the latest stored changes could not be read, so nothing is written over them");

    // The next load (a restart, a reload) reads everything, and writes go through again.
    const StoreSnapshot full = store.load(temp.path());
    EXPECT_TRUE(full.writable);
    EXPECT_EQ(entries_of(full), (std::vector<Entry>{{"quelvio.conv.index", "[\"a\",\"b\"]"}}));
    EXPECT_EQ(store.write(temp.path(), std::vector<Op>{set("quelvio.conv.index", "[\"a\",\"b\",\"c\"]")}),
              std::nullopt);
}
