#pragma once
// A prepared statement owned by a handle: values bound as parameters by their type, rows
// read column by column. Failures are values, as everywhere in this wrapper
// (database.hpp): the first failure since the statement was prepared or last reset is
// kept, and step() answers it without running anything.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/result.hpp"

namespace quelvio::sqlite {

struct FinalizeStatement {
    void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// Whether SQLite copies a bound text or blob, or reads the caller's bytes until the
// statement is reset or finalized (no copy of a value that may be megabytes).
enum class Binding { copied, borrowed };

class Statement {
public:
    // Prepares the first statement of `sql`.
    Statement(sqlite3* db, std::string_view sql);

    // Why it could not be prepared, or why a bind or a step since the last reset failed;
    // empty while all is well.
    const ErrorText& failure() const { return m_failure; }

    // Parameters count from 1. An empty text binds '', never NULL.
    Statement& bind_text(int index, std::string_view text, Binding binding = Binding::copied);
    Statement& bind_blob(int index, std::string_view bytes, Binding binding = Binding::copied);
    Statement& bind_int(int index, std::int64_t value);

    // SQLITE_ROW, SQLITE_DONE or an error code (that of an earlier failure, which is not
    // run again until reset).
    int step();
    // Steps past every row: SQLITE_DONE or an error code.
    int finish();
    // Ready to run again with new parameters; an earlier bind or step failure is forgotten.
    void reset();

    // Valid until the next step or reset. Texts and blobs are empty for NULL.
    std::string_view column_text(int column) const;
    std::string_view column_blob(int column) const;
    std::int64_t column_int(int column) const;

    sqlite3* db() const { return m_db; }

private:
    // Keeps the first failure: `code` and the connection's wording of it.
    void fail(int code);
    Statement& bound(int code);

    sqlite3* m_db;
    StatementPtr m_statement;
    int m_failed_code = SQLITE_OK;
    ErrorText m_failure;
};

}  // namespace quelvio::sqlite
