/*
 * Opens and runs transactions on the store's SQLite file. open_database first opens it for reading
 * and writing and runs prepare_for_writing: WAL journal, FULL sync, the schema, the layout number
 * and a timestamp row, all committed in one transaction. When that fails it keeps the writable
 * handle if the file still reads, and otherwise tries plain read-only and then an immutable URI.
 * is_damage separates a damaged file from a full, read-only or busy disk, both while opening and
 * in read_contents. read_contents, write_ops and import_entries each work inside one Transaction
 * on an opened handle, and a marker row in meta limits the import to one per file.
 */
#include "store/database.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "common/sqlite/statement.hpp"
#include "common/sqlite/transaction.hpp"

namespace quelvio::store {

namespace {

namespace fs = std::filesystem;
using sqlite::Binding;
using sqlite::DatabasePtr;
using sqlite::error_text;
using sqlite::execute;
using sqlite::query_text;
using sqlite::Statement;
using sqlite::Transaction;

// Another instance (one started without a session bus) may hold the write lock briefly.
constexpr int kBusyTimeoutMs = 5000;

// IF NOT EXISTS lets the schema run on every writable open without touching tables that are
// already there.
constexpr std::string_view kSchema[] = {
    "CREATE TABLE IF NOT EXISTS entries (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS meta (name TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL)",
};
// Upsert on the primary key: one row per name, and writing a name again replaces its value.
constexpr std::string_view kSetMeta =
    "INSERT INTO meta (name, value) VALUES (?1, ?2) ON CONFLICT (name) DO UPDATE SET value = excluded.value";
// Its presence in meta, not its value, is what stops a second import.
constexpr std::string_view kImportedMarker = "imported-web-storage";
// Rewritten on each writable open.
constexpr std::string_view kOpenedMarker = "last-opened";

// The decimal count of milliseconds since the Unix epoch, stored as the markers' values.
std::string now_text() {
    using namespace std::chrono;
    return std::to_string(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// Returns nullopt on success and the failure text otherwise. The borrowed bindings stay valid
// because the statement lives only within this call.
std::optional<std::string> set_meta(sqlite3* db, std::string_view name, const std::string& value) {
    Statement statement(db, kSetMeta);
    statement.bind_text(1, name, Binding::borrowed).bind_text(2, value, Binding::borrowed);
    if (statement.step() != SQLITE_DONE) return statement.failure();
    return std::nullopt;
}

// Whether `sql` answers a row for `name`; when it fails, false and `error` says why.
bool has_row(sqlite3* db, std::string_view sql, std::string_view name, ErrorText& error) {
    Statement statement(db, sql);
    const int code = statement.bind_text(1, name, Binding::borrowed).step();
    if (code == SQLITE_ROW) return true;
    // Any code other than ROW or DONE sets `error`. On success `error` is left as it was, so
    // callers may share one error across several calls.
    if (code != SQLITE_DONE) error = statement.failure();
    return false;
}

bool has_meta(sqlite3* db, std::string_view name, ErrorText& error) {
    return has_row(db, "SELECT 1 FROM meta WHERE name = ?1", name, error);
}

bool table_exists(sqlite3* db, std::string_view name, ErrorText& error) {
    // Used so that a file without the table reads as empty instead of failing.
    return has_row(db, "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1", name, error);
}

std::optional<std::string> prepare_for_writing(sqlite3* db) {
    if (sqlite3_db_readonly(db, "main") == 1) return std::string(sqlite3_errstr(SQLITE_READONLY));
    const auto journal = query_text(db, "PRAGMA journal_mode = WAL");
    if (!journal) return error_text(db, SQLITE_CANTOPEN);
    if (*journal != "wal") return "the journal cannot be kept beside the database (" + *journal + ")";
    if (auto error = execute(db, "PRAGMA synchronous = FULL")) return error;
    // Schema, layout number and marker commit together, so the commit is the single write that
    // shows whether the disk accepts changes.
    Transaction transaction(db);
    if (transaction.failure()) return transaction.failure();
    for (std::string_view sql : kSchema)
        if (auto error = execute(db, sql)) return error;
    // A file of this layout from now on (one made before the layout was numbered has 0).
    if (auto error = execute(db, "PRAGMA user_version = " + std::to_string(store_version))) return error;
    // This row changes on every open, so the transaction always has something to write even when
    // the schema and layout are already in place.
    if (auto error = set_meta(db, kOpenedMarker, now_text())) return error;
    return transaction.commit();
}

std::string newer_layout_text(int version) {
    return "the history was written by a newer version of Quelvio (layout " + std::to_string(version) +
           ", this version knows " + std::to_string(store_version) + ")";
}

// Whether the file reads at all in this form (it has to find its WAL files, for one).
bool reads(sqlite3* db) { return query_text(db, "SELECT count(*) FROM sqlite_schema").has_value(); }

// Every open adds NOMUTEX and the busy timeout, so another instance's lock is waited on for up to
// 5000 ms before the call fails. On failure it returns null and `error` holds the text.
DatabasePtr open_with(const std::string& name, int flags, std::string& error) {
    auto opened = sqlite::open(name, flags | SQLITE_OPEN_NOMUTEX, kBusyTimeoutMs);
    if (!opened.ok()) {
        error = opened.error();
        return nullptr;
    }
    return std::move(opened).get();
}

}  // namespace

bool is_damage(int code) {
    // The low byte of an extended code is its primary code. For example, SQLITE_IOERR_READ enters
    // the IOERR case and is then compared in full, while any other IOERR variant returns false.
    switch (code & 0xFF) {
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return true;
        case SQLITE_IOERR:
            // A page that cannot be read; not a write that found no room or a lock.
            return code == SQLITE_IOERR_READ || code == SQLITE_IOERR_SHORT_READ || code == SQLITE_IOERR;
        default:
            return false;
    }
}

// Percent-encodes every byte except letters, digits, '/', '-', '.', '_' and '~', so no path
// character is read as URI syntax. For example, a space (0x20) becomes "%2" followed by "0", that
// is "%20", and '?' becomes "%3F". The immutable=1 query tells SQLite the file cannot change.
std::string immutable_uri(const fs::path& file) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string uri = "file:";
    for (unsigned char c : file.string()) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '/' || c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += kHex[c >> 4];
            uri += kHex[c & 0xF];
        }
    }
    return uri + "?immutable=1";
}

Connection open_database(const fs::path& file) {
    Connection connection;
    std::error_code folder_error;
    // The folder error is only reported if the open below fails.
    fs::create_directories(file.parent_path(), folder_error);

    std::string error;
    if (DatabasePtr db = open_with(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, error)) {
        // Reading the header is the first access: a file that is no database, or whose
        // first page is damaged, says so here.
        const auto version = query_text(db.get(), "PRAGMA user_version");
        // A damaged header ends the attempt with no handle at all, because the read-only forms
        // below would read the same bytes. Any other failure falls through to them.
        if (!version) {
            connection.reason = error_text(db.get(), SQLITE_CANTOPEN);
            if (is_damage(sqlite3_extended_errcode(db.get()))) {
                connection.damaged = true;
                return connection;
            }
        } else if (const int layout = std::atoi(version->c_str()); layout > store_version) {
            connection.reason = newer_layout_text(layout);
            connection.newer = true;
        } else if (auto refused = prepare_for_writing(db.get()); !refused) {
            return {std::move(db), OpenMode::read_write, {}};
        } else {
            connection.reason = std::move(*refused);
            connection.damaged = is_damage(sqlite3_extended_errcode(db.get()));
            // Damage found while preparing also ends without a handle.
            if (connection.damaged) return connection;
            // A full disk still lets an opened file be read, and a later write may find room.
            if (sqlite3_db_readonly(db.get(), "main") == 0 && reads(db.get()))
                return {std::move(db), OpenMode::read_write_refused, std::move(connection.reason)};
        }
    } else {
        // A folder that could not be created explains a failed open better than SQLite's own text.
        connection.reason = folder_error ? folder_error.message() : error;
    }
    // SQLite words a folder it cannot write in after whatever failed last (a journal it
    // could not make); the folder itself says why.
    if (!connection.newer && ::access(file.parent_path().c_str(), W_OK) != 0)
        connection.reason = "the folder cannot be written (" + std::string(std::strerror(errno)) + ")";

    // The handle from the first attempt was released when its if-statement ended. The fields
    // follow the declaration order: handle, mode, reason, partial, damaged, newer.
    if (DatabasePtr db = open_with(file.string(), SQLITE_OPEN_READONLY, error); db && reads(db.get()))
        return {std::move(db), OpenMode::read_only, std::move(connection.reason), false,
                false,         connection.newer};
    // Reached when a plain read-only open fails too, for example when the folder cannot hold the
    // WAL's side files.
    if (DatabasePtr db = open_with(immutable_uri(file), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, error);
        db && reads(db.get())) {
        // Left by a run that ended without closing the file: its last changes are in there.
        std::error_code size_error;
        // `partial` holds only when the size of the -wal file is known and nonzero. An error
        // reading that size gives false.
        const auto wal_bytes = fs::file_size(fs::path(file) += "-wal", size_error);
        return {
            std::move(db), OpenMode::immutable, std::move(connection.reason), !size_error && wal_bytes > 0,
            false,         connection.newer};
    }
    // Nothing reads: no handle, mode none, and the last reason recorded.
    return connection;
}

Contents read_contents(sqlite3* db) {
    Contents contents;
    // One read transaction: the entries and the marker of the same moment.
    Transaction reading(db, sqlite::Begin::deferred);
    if (reading.failure()) {
        contents.error = reading.failure();
        return contents;
    }

    const bool has_entries = table_exists(db, "entries", contents.error);
    if (contents.error) contents.damaged = is_damage(sqlite3_extended_errcode(db));
    // A file without the entries table gives empty contents. A failed catalog query is classified
    // as damage or not.
    if (!has_entries) return contents;
    Statement statement(db, "SELECT key, value FROM entries ORDER BY key");
    if (statement.failure()) {
        contents.error = statement.failure();
        contents.damaged = is_damage(sqlite3_extended_errcode(db));
        return contents;
    }
    int code;
    while ((code = statement.step()) == SQLITE_ROW)
        contents.entries.push_back(
            {std::string(statement.column_text(0)), std::string(statement.column_text(1))});
    // A failure partway through the scan discards the rows already read, so a partial list is
    // never returned as if it were complete.
    if (code != SQLITE_DONE) {
        contents.error = error_text(db, code);
        contents.damaged = is_damage(sqlite3_extended_errcode(db));
        contents.entries.clear();
        return contents;
    }
    // `imported` is read only when meta exists. An error here fills `error` but leaves `damaged`
    // unchanged.
    if (table_exists(db, "meta", contents.error))
        contents.imported = has_meta(db, kImportedMarker, contents.error);
    return contents;
}

// Both statements are prepared once and reused. An op with a value upserts with two bindings, and
// one without deletes with only ?1 bound. For example, {a,"1"} then {a,none} leaves no row for a.
std::optional<std::string> write_ops(sqlite3* db, std::span<const Op> ops) {
    Transaction transaction(db);
    if (transaction.failure()) return transaction.failure();
    Statement upsert(db,
                     "INSERT INTO entries (key, value) VALUES (?1, ?2) "
                     "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
    if (upsert.failure()) return upsert.failure();
    Statement remove(db, "DELETE FROM entries WHERE key = ?1");
    if (remove.failure()) return remove.failure();
    for (const Op& op : ops) {
        Statement& statement = op.value ? upsert : remove;
        statement.bind_text(1, op.key, Binding::borrowed);
        if (op.value) statement.bind_text(2, *op.value, Binding::borrowed);
        const int code = statement.step();
        // A reset is needed before the statement can be bound and stepped again, and it happens
        // even when the step failed.
        statement.reset();
        // Returning before the commit leaves the transaction uncommitted.
        if (code != SQLITE_DONE) return error_text(db, code);
    }
    return transaction.commit();
}

ImportOutcome import_entries(sqlite3* db, std::span<const Entry> entries) {
    ImportOutcome outcome;
    Transaction transaction(db);
    if (transaction.failure()) {
        outcome.error = transaction.failure();
        return outcome;
    }
    // This returns with imported_now false both when the marker already exists and when the check
    // failed. The check and the inserts share the transaction.
    if (has_meta(db, kImportedMarker, outcome.error) || outcome.error) return outcome;
    // DO NOTHING: a key already stored keeps its value instead of the imported one.
    Statement insert(db, "INSERT INTO entries (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO NOTHING");
    if (insert.failure()) {
        outcome.error = insert.failure();
        return outcome;
    }
    for (const Entry& entry : entries) {
        insert.bind_text(1, entry.key, Binding::borrowed).bind_text(2, entry.value, Binding::borrowed);
        const int code = insert.step();
        insert.reset();
        if (code != SQLITE_DONE) {
            outcome.error = error_text(db, code);
            return outcome;
        }
    }
    // The marker is written last, in the same transaction, so an import that stops partway leaves
    // no marker and can run again.
    if ((outcome.error = set_meta(db, kImportedMarker, now_text()))) return outcome;
    if ((outcome.error = transaction.commit())) return outcome;
    // Set only after the commit has succeeded.
    outcome.imported_now = true;
    return outcome;
}

}  // namespace quelvio::store
