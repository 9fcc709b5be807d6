/*
 * Replaces a damaged store with a fresh one holding whatever rows can still be read. recover_store
 * renames the file and its WAL to a timestamped name, copies them to a scratch file, reads rows
 * from the copy with salvage_entries, then creates a new store at the original path and imports
 * those rows. If the new store cannot be written, put_back removes it and restores the damaged
 * files. salvage_entries fetches one row per query by rowid, so a damaged page loses only the rows
 * stored on it.
 */
#include "store/recovery.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <system_error>

#include "common/sqlite/statement.hpp"

namespace quelvio::store {

namespace {

namespace fs = std::filesystem;

// With no readable largest rowid, how far past the last readable row the search goes.
constexpr std::int64_t kBlindProbes = 1'000'000;

// Appends to the whole file name, so "store.sqlite3" becomes "store.sqlite3-wal" and the extension
// is not replaced.
fs::path with_suffix(fs::path file, std::string_view suffix) { return file += std::string(suffix); }

// UTC time to the second, formatted as YYYYMMDD-HHMMSS.
std::string utc_stamp() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &parts);
    return text;
}

// `store.damaged-<time>.sqlite3`, with a number added if a copy of that second exists.
fs::path damaged_name(const fs::path& file) {
    const std::string stamp = utc_stamp();
    // The first try carries no number, and later ones add "-2", "-3" and so on. A name whose
    // existence cannot be checked is skipped as if it were taken.
    for (int n = 1;; ++n) {
        std::string name = file.stem().string() + ".damaged-" + stamp +
                           (n > 1 ? "-" + std::to_string(n) : "") + file.extension().string();
        fs::path candidate = file.parent_path() / name;
        std::error_code error;
        if (!fs::exists(candidate, error) && !error) return candidate;
    }
}

void remove_quietly(const fs::path& file) {
    std::error_code ignored;
    fs::remove(file, ignored);
}

// The damaged file with its journal, copied where SQLite may write (it reads a journal
// only through its shared-memory file), so that the copy kept aside is never touched.
struct Scratch {
    // The destructor removes the scratch file and its side files whether the salvage worked or
    // not.
    fs::path file;
    ~Scratch() {
        for (std::string_view suffix : {"", "-wal", "-shm", "-journal"})
            remove_quietly(with_suffix(file, suffix));
    }
};

}  // namespace

Salvage salvage_entries(sqlite3* db) {
    Salvage salvage;
    // Each step answers the first readable row at or after ?1, so a gap or a damaged row does not
    // stop the walk.
    sqlite::Statement probe(db,
                            "SELECT rowid, key, value FROM entries WHERE rowid >= ?1 ORDER BY rowid LIMIT 1");
    if (probe.failure()) {
        salvage.complete = false;
        return salvage;
    }
    const std::optional<std::int64_t> last = sqlite::query_int(db, "SELECT max(rowid) FROM entries");
    std::int64_t next = sqlite::query_int(db, "SELECT min(rowid) FROM entries").value_or(1);
    // Without a readable max(rowid), the bound starts 1,000,000 past the start. Each row found
    // moves it to that rowid plus 1,000,000; for example, a row at 5 with the start at 1 raises
    // the bound from 1,000,001 to 1,000,005.
    std::int64_t limit = last.value_or(next + kBlindProbes);
    if (!last) salvage.complete = false;
    while (next <= limit) {
        probe.bind_int(1, next);
        const int code = probe.step();
        if (code == SQLITE_ROW) {
            const std::int64_t rowid = probe.column_int(0);
            salvage.entries.push_back({std::string(probe.column_text(1)), std::string(probe.column_text(2))});
            next = rowid + 1;
            if (!last) limit = std::max(limit, rowid + kBlindProbes);
        } else if (code == SQLITE_DONE) {
            break;
        } else {
            // A damaged page on the way to this row: try the one after it.
            salvage.complete = false;
            // Each failing rowid costs one probe, so a damaged stretch is crossed one rowid at a
            // time up to the bound.
            ++next;
        }
        // The reset lets the next bind and step start afresh.
        probe.reset();
    }
    return salvage;
}

// The main file is set aside before its WAL. The -shm file is removed rather than moved.
std::variant<Recovery, std::string> recover_store(const fs::path& file) {
    Recovery recovery;
    recovery.damaged_copy = damaged_name(file);
    const fs::path wal = with_suffix(file, "-wal");
    const fs::path copied_wal = with_suffix(recovery.damaged_copy, "-wal");
    std::error_code error;
    fs::rename(file, recovery.damaged_copy, error);
    // Nothing has moved yet, so no put_back is needed.
    if (error) return "the damaged file could not be set aside: " + error.message();
    // An error from this existence check also leads to the put_back below.
    const bool had_wal = fs::exists(wal, error);
    if (had_wal) fs::rename(wal, copied_wal, error);
    remove_quietly(with_suffix(file, "-shm"));
    // Removes anything a failed attempt created at the original path before renaming the copies
    // back.
    const auto put_back = [&] {
        std::error_code ignored;
        for (std::string_view suffix : {"", "-wal", "-shm"}) remove_quietly(with_suffix(file, suffix));
        fs::rename(recovery.damaged_copy, file, ignored);
        if (had_wal) fs::rename(copied_wal, wal, ignored);
    };
    if (error) {
        put_back();
        return "the damaged file's journal could not be set aside: " + error.message();
    }

    // Read from a scratch copy; without room for one, from the copy itself, read-only.
    Scratch scratch{file.parent_path() / (".recovering-" + file.filename().string())};
    std::error_code copy_error;
    fs::copy_file(recovery.damaged_copy, scratch.file, fs::copy_options::overwrite_existing, copy_error);
    if (!copy_error && had_wal)
        fs::copy_file(copied_wal, with_suffix(scratch.file, "-wal"), fs::copy_options::overwrite_existing,
                      copy_error);
    {
        // Without a scratch copy, the damaged copy is opened through an immutable URI so it is not
        // written. The busy timeout is 0, and the block closes the reading handle before the new
        // store opens.
        const std::string name = copy_error ? immutable_uri(recovery.damaged_copy) : scratch.file.string();
        const int flags = copy_error ? SQLITE_OPEN_READONLY | SQLITE_OPEN_URI : SQLITE_OPEN_READWRITE;
        auto opened = sqlite::open(name, flags | SQLITE_OPEN_NOMUTEX, 0);
        if (opened.ok()) {
            Salvage salvage = salvage_entries(opened.get().get());
            recovery.entries = std::move(salvage.entries);
            recovery.complete = salvage.complete;
        } else {
            recovery.complete = false;
        }
    }

    // open_database creates the new file at the original path, which is free now.
    Connection fresh = open_database(file);
    if (!fresh.writable()) {
        const std::string reason = fresh.reason;
        // The new store's handle is closed before put_back removes its files.
        fresh = {};
        put_back();
        return "a new store could not be written in place of the damaged one: " + reason;
    }
    // The import also writes the imported marker, so a later import_entries on this file adds
    // nothing.
    if (auto failed = import_entries(fresh.db.get(), recovery.entries).error) {
        fresh = {};
        put_back();
        return "a new store could not be written in place of the damaged one: " + *failed;
    }
    // Holds the path of the damaged copy, the rows salvaged, and whether every row was read.
    return recovery;
}

}  // namespace quelvio::store
