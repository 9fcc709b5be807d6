// Stores that are damaged, no database at all, or of a later layout: what is loaded,
// what is kept aside, and what is never written.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "mounts.hpp"
#include "printing.hpp"
#include "store/recovery.hpp"
#include "store/store.hpp"

using namespace quelvio;
using quelvio::store::Entry;
using quelvio::store::Op;
using quelvio::testing::TempFolder;

namespace fs = std::filesystem;

namespace {

std::string bytes_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_bytes(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

std::string value_of(int n) {
    return "{\"entry\":\"entry-" + std::to_string(n) + "|\",\"text\":\"" + std::string(300, 'w') + "\"}";
}
std::string key_of(int n) { return "quelvio.conv." + std::to_string(1000 + n); }

constexpr int kRows = 400;

void seed_rows(const fs::path& folder) {
    Store store;
    std::vector<Op> ops;
    for (int n = 0; n < kRows; ++n) ops.push_back({key_of(n), value_of(n)});
    ASSERT_EQ(store.write(folder, ops), std::nullopt);
}

// Overwrites the table page that holds `marker` with bytes no page can have.
void damage_page_with(const fs::path& file, const std::string& marker) {
    std::string bytes = bytes_of(file);
    ASSERT_GT(bytes.size(), 100u);
    const std::size_t page =
        (static_cast<unsigned char>(bytes[16]) << 8) | static_cast<unsigned char>(bytes[17]);
    const std::size_t at = bytes.find(marker);
    ASSERT_NE(at, std::string::npos);
    const std::size_t start = at / page * page;
    ASSERT_GT(start, 0u) << "the marker is on the first page";
    ASSERT_EQ(bytes[start], 0x0D) << "the marker is not on a table leaf page";
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(start),
              bytes.begin() + static_cast<std::ptrdiff_t>(start + page), '\xA5');
    write_bytes(file, bytes);
}

struct RawDatabase {
    sqlite::DatabasePtr db;
    explicit RawDatabase(const fs::path& file) {
        sqlite3* raw = nullptr;
        sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        db.reset(raw);
    }
    void run(const std::string& sql) { ASSERT_EQ(sqlite::execute(db.get(), sql), std::nullopt) << sql; }
    std::string text(const std::string& sql) { return sqlite::query_text(db.get(), sql).value_or("?"); }
};

}  // namespace

TEST(StoreDamage, DamagedPagesAreSetAsideByteForByteAndWhatReadsGoesIntoANewFile) {
    TempFolder temp;
    const fs::path folder = temp.path();
    const fs::path file = folder / store_file_name;
    seed_rows(folder);
    damage_page_with(file, "entry-200|");
    const std::string damaged = bytes_of(file);

    std::map<std::string, std::string> loaded;
    {
        Store store;
        const StoreSnapshot snapshot = store.load(folder);
        ASSERT_NE(snapshot.damaged_copy, "") << snapshot.error;
        EXPECT_TRUE(snapshot.writable) << snapshot.error;
        EXPECT_TRUE(snapshot.imported);
        EXPECT_EQ(snapshot.error, "");
        const fs::path copy = snapshot.damaged_copy;
        EXPECT_EQ(copy.parent_path(), folder);
        EXPECT_TRUE(copy.filename().string().starts_with("store.damaged-")) << copy;
        EXPECT_EQ(copy.extension(), ".sqlite3");
        EXPECT_TRUE(bytes_of(copy) == damaged) << "the damaged file was changed";

        for (const auto& [key, value] : snapshot.entries) loaded[key] = value;
        EXPECT_FALSE(loaded.contains(key_of(200)));
        EXPECT_GT(loaded.size(), kRows * 3u / 4) << "rows beside the damaged page were lost";
        EXPECT_LT(loaded.size(), static_cast<std::size_t>(kRows));
        for (int n = 0; n < kRows; ++n) {
            if (loaded.contains(key_of(n))) {
                EXPECT_EQ(loaded[key_of(n)], value_of(n));
            }
        }
        EXPECT_TRUE(std::is_sorted(snapshot.entries.begin(), snapshot.entries.end(),
                                   [](const Entry& a, const Entry& b) { return a.key < b.key; }));

        EXPECT_EQ(store.write(folder, std::vector<Op>{{"quelvio.voice", std::string("af")}}), std::nullopt);
        EXPECT_TRUE(bytes_of(copy) == damaged) << "a write went into the damaged file";
    }

    // The next run opens the new file as any other: no second recovery, nothing lost.
    Store later;
    const StoreSnapshot again = later.load(folder);
    EXPECT_EQ(again.damaged_copy, "");
    EXPECT_TRUE(again.writable);
    loaded["quelvio.voice"] = "af";
    std::map<std::string, std::string> reread;
    for (const auto& [key, value] : again.entries) reread[key] = value;
    EXPECT_EQ(reread, loaded);
}

TEST(StoreDamage, AFileThatIsNoDatabaseIsSetAsideAndANewStoreStarts) {
    const std::string garbage[] = {
        std::string("GGUF") + std::string(5000, '\x17'),
        std::string("SQLite format 3") + std::string(1, '\0') + std::string(8192, '\xFF')};
    for (const std::string& bytes : garbage) {
        TempFolder temp;
        write_bytes(temp.path() / store_file_name, bytes);
        Store store;
        const StoreSnapshot snapshot = store.load(temp.path());
        ASSERT_NE(snapshot.damaged_copy, "") << snapshot.error;
        EXPECT_TRUE(bytes_of(snapshot.damaged_copy) == bytes);
        EXPECT_TRUE(snapshot.entries.empty());
        EXPECT_TRUE(snapshot.writable) << snapshot.error;
        EXPECT_EQ(store.write(temp.path(), std::vector<Op>{{"quelvio.voice", std::string("af")}}),
                  std::nullopt);
        EXPECT_EQ(Store().load(temp.path()).entries, (std::vector<Entry>{{"quelvio.voice", "af"}}));
    }
}

TEST(StoreDamage, AFileOfANewerLayoutIsReadButNeverWritten) {
    TempFolder temp;
    const fs::path file = temp.path() / store_file_name;
    {
        RawDatabase raw(file);
        raw.run("CREATE TABLE entries (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL)");
        raw.run("CREATE TABLE entries_v2 (key TEXT PRIMARY KEY, value BLOB, changed INTEGER)");
        raw.run("INSERT INTO entries VALUES ('quelvio.voice', 'af')");
        raw.run("PRAGMA user_version = " + std::to_string(store::store_version + 1));
    }
    const std::string before = bytes_of(file);

    Store store;
    const StoreSnapshot snapshot = store.load(temp.path());
    EXPECT_EQ(snapshot.entries, (std::vector<Entry>{{"quelvio.voice", "af"}}));
    EXPECT_FALSE(snapshot.writable);
    EXPECT_EQ(snapshot.damaged_copy, "");
    EXPECT_NE(snapshot.error.find("newer version of Quelvio"), std::string::npos) << snapshot.error;
    const auto refused = store.write(temp.path(), std::vector<Op>{{"quelvio.voice", std::string("bf")}});
    ASSERT_TRUE(refused.has_value());
    EXPECT_NE(refused->find("newer version of Quelvio"), std::string::npos) << *refused;
    EXPECT_FALSE(store.import(temp.path(), std::vector<Entry>{{"quelvio.favorites", "[]"}}).imported);
    EXPECT_TRUE(bytes_of(file) == before) << "the newer file was written";
}

TEST(StoreDamage, AStoreFromBeforeTheLayoutWasNumberedIsTakenAsTheFirstLayout) {
    TempFolder temp;
    const fs::path file = temp.path() / store_file_name;
    {
        RawDatabase raw(file);
        raw.run("CREATE TABLE entries (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL)");
        raw.run("CREATE TABLE meta (name TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL)");
        raw.run("INSERT INTO entries VALUES ('quelvio.voice', 'af')");
    }
    {
        Store store;
        const StoreSnapshot snapshot = store.load(temp.path());
        EXPECT_TRUE(snapshot.writable) << snapshot.error;
        EXPECT_EQ(snapshot.entries, (std::vector<Entry>{{"quelvio.voice", "af"}}));
    }
    EXPECT_EQ(RawDatabase(file).text("PRAGMA user_version"), std::to_string(store::store_version));
}

TEST(StoreDamage, SalvageSkipsOnlyTheRowsOnDamagedPages) {
    TempFolder temp;
    seed_rows(temp.path());
    const fs::path file = temp.path() / store_file_name;
    damage_page_with(file, "entry-7|");
    damage_page_with(file, "entry-390|");
    RawDatabase raw(file);
    const store::Salvage salvage = store::salvage_entries(raw.db.get());
    EXPECT_FALSE(salvage.complete);
    std::map<std::string, std::string> read;
    for (const auto& [key, value] : salvage.entries) read[key] = value;
    EXPECT_FALSE(read.contains(key_of(7)));
    EXPECT_FALSE(read.contains(key_of(390)));
    EXPECT_TRUE(read.contains(key_of(0)) || read.contains(key_of(20)));
    EXPECT_TRUE(read.contains(key_of(200)));
    EXPECT_TRUE(read.contains(key_of(kRows - 1)) || read.contains(key_of(370)));
    for (const auto& [key, value] : read) EXPECT_EQ(value, value_of(std::stoi(key.substr(13)) - 1000));
}
