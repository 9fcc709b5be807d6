#pragma once
// Owned SQLite handles and the few calls the store makes through them. Every
// statement is prepared once per use with its values bound as parameters.

#include <sqlite3.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quelvio::store {

struct CloseDatabase {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct FinalizeStatement {
    void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};

using DatabasePtr = std::unique_ptr<sqlite3, CloseDatabase>;
using StatementPtr = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// SQLite's own wording of the last failure on `db` (or of `code` when there is no handle).
std::string error_text(sqlite3* db, int code);

class Statement {
public:
    Statement(sqlite3* db, std::string_view sql);

    // Empty when the statement was prepared; otherwise why not.
    const std::optional<std::string>& failure() const { return m_failure; }

    // The text must stay alive until the statement is reset.
    bool bind(int index, std::string_view text);
    bool bind(int index, sqlite3_int64 number);
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step();
    // Ready for the next set of parameters.
    void reset();

    std::string_view column_text(int column) const;
    sqlite3_int64 column_int64(int column) const;
    sqlite3* db() const { return m_db; }

private:
    sqlite3* m_db;
    StatementPtr m_statement;
    std::optional<std::string> m_failure;
};

// Runs one statement without parameters to its end; the error text when it fails.
std::optional<std::string> execute(sqlite3* db, std::string_view sql);

// Runs a statement that answers one text (a pragma); nullopt when it fails.
std::optional<std::string> query_text(sqlite3* db, std::string_view sql);

}  // namespace quelvio::store
