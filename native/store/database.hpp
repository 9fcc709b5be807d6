#pragma once
// The store's SQLite file: opening it for writing where the disk allows, for reading
// where it does not, and the few transactions the store runs on it.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/sqlite/database.hpp"

namespace quelvio::store {

// The layout of the file this build writes (PRAGMA user_version). A file of a later
// layout is only read: this build would not know what else a write has to keep.
inline constexpr int store_version = 1;

// Whether a failure with this SQLite result code means the file itself is damaged (or
// not a database at all), as opposed to a disk that is full, read-only or busy.
bool is_damage(int code);

struct Entry {
    std::string key;
    std::string value;

    bool operator==(const Entry&) const = default;
};

// A value to write under `key`, or, without one, the key to remove.
struct Op {
    std::string key;
    std::optional<std::string> value;
};

enum class OpenMode {
    none,                // nothing could be opened
    read_write,          // a write went through when it was opened
    read_write_refused,  // opened for writing, but the disk refused the first write
    read_only,
    immutable,  // read-only without the WAL's files (a folder where they cannot be made)
};

struct Connection {
    sqlite::DatabasePtr db;
    OpenMode mode = OpenMode::none;
    // Why the file cannot be written (or not even read); empty when it can.
    std::string reason;
    // Read as immutable while its WAL held changes: those changes are not in what it reads.
    bool partial = false;
    // The file could not be opened because it is damaged or no database.
    bool damaged = false;
    // Written by a later layout: opened read-only on purpose.
    bool newer = false;

    bool writable() const { return mode == OpenMode::read_write; }
};

// Creates the folder and the file when missing. Opened for writing: WAL journal,
// synchronous=FULL, the schema, and one small write that proves the disk takes it.
// Otherwise the best read-only form that reads, with the reason.
Connection open_database(const std::filesystem::path& file);

struct Contents {
    std::vector<Entry> entries;  // ordered by key
    bool imported = false;       // the web view's data was imported once
    std::optional<std::string> error;
    // The error came from a damaged page, not from the disk or a lock.
    bool damaged = false;
};

Contents read_contents(sqlite3* db);

// All ops in one transaction, in their order; on failure nothing of them stays.
std::optional<std::string> write_ops(sqlite3* db, std::span<const Op> ops);

struct ImportOutcome {
    bool imported_now = false;
    std::optional<std::string> error;
};

// Unless imported before: every entry whose key is not stored yet, and the marker, in
// one transaction.
ImportOutcome import_entries(sqlite3* db, std::span<const Entry> entries);

// "file:" URI of `file` opened as immutable (no lock, no WAL files).
std::string immutable_uri(const std::filesystem::path& file);

}  // namespace quelvio::store
