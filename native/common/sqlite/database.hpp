#pragma once
// A SQLite connection owned by a handle, and the calls made on a whole connection:
// opening, running a script, reading one value, and SQLite's wording of a failure.
//
// One error style for every user of this wrapper: a failure is a value (an error text,
// ErrorText / Result<T>), never an exception. The application's store answers the page
// with these texts and treats a full or read-only disk as an ordinary outcome, so values
// fit it without a try around every call; the practice service's sign-in store, whose
// callers expect exceptions, turns the texts into one at its own edge. The result code
// of the last failure stays readable on the connection (sqlite3_errcode,
// sqlite3_extended_errcode) for callers that decide by it.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace quelvio::sqlite {

struct CloseDatabase {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using DatabasePtr = std::unique_ptr<sqlite3, CloseDatabase>;

// SQLite's own wording of the last failure on `db` (or of `code` when there is no handle
// or it holds no failure). "disk I/O error" or "unable to open database file" alone hide
// a full or read-only disk, so those get the system's own words in brackets.
std::string error_text(sqlite3* db, int code);

// Opens `name` (a path, or a "file:" URI with SQLITE_OPEN_URI) with `flags`; a lock held by
// another connection is waited for up to `busy_timeout_ms`.
Result<DatabasePtr> open(const std::string& name, int flags, int busy_timeout_ms);

// Runs every statement of `sql` (none with parameters) in turn, each to its end; stops at
// the first that fails and answers its error text.
ErrorText execute(sqlite3* db, std::string_view sql);

// The first column of the first row of a statement without parameters (a pragma, a
// count); nullopt when it fails or answers no row.
std::optional<std::string> query_text(sqlite3* db, std::string_view sql);
std::optional<std::int64_t> query_int(sqlite3* db, std::string_view sql);

}  // namespace quelvio::sqlite
