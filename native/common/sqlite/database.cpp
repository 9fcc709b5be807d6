#include "common/sqlite/database.hpp"

#include <cstring>

#include "common/sqlite/statement.hpp"

namespace quelvio::sqlite {

std::string error_text(sqlite3* db, int code) {
    if (!db || sqlite3_errcode(db) == SQLITE_OK) return sqlite3_errstr(code);
    std::string text = sqlite3_errmsg(db);
    switch (sqlite3_errcode(db)) {
        case SQLITE_IOERR:
        case SQLITE_CANTOPEN:
        case SQLITE_FULL:
        case SQLITE_READONLY:
        case SQLITE_PERM:
            if (const int system = sqlite3_system_errno(db); system != 0)
                text += " (" + std::string(std::strerror(system)) + ")";
            break;
        default:
            break;
    }
    return text;
}

Result<DatabasePtr> open(const std::string& name, int flags, int busy_timeout_ms) {
    sqlite3* raw = nullptr;
    const int code = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
    // Closed on failure too: SQLite hands out a handle for its error text.
    DatabasePtr db(raw);
    if (code != SQLITE_OK) return Failure{error_text(db.get(), code)};
    sqlite3_busy_timeout(db.get(), busy_timeout_ms);
    return db;
}

ErrorText execute(sqlite3* db, std::string_view sql) {
    const char* next = sql.data();
    const char* const end = sql.data() + sql.size();
    while (next < end) {
        sqlite3_stmt* raw = nullptr;
        const char* rest = nullptr;
        int code = sqlite3_prepare_v2(db, next, static_cast<int>(end - next), &raw, &rest);
        StatementPtr statement(raw);
        if (code != SQLITE_OK) return error_text(db, code);
        // Nothing but blanks or comments was left.
        if (!raw) break;
        while ((code = sqlite3_step(raw)) == SQLITE_ROW) {
        }
        if (code != SQLITE_DONE) return error_text(db, code);
        next = rest;
    }
    return std::nullopt;
}

std::optional<std::string> query_text(sqlite3* db, std::string_view sql) {
    Statement statement(db, sql);
    if (statement.step() != SQLITE_ROW) return std::nullopt;
    return std::string(statement.column_text(0));
}

std::optional<std::int64_t> query_int(sqlite3* db, std::string_view sql) {
    Statement statement(db, sql);
    if (statement.step() != SQLITE_ROW) return std::nullopt;
    return statement.column_int(0);
}

}  // namespace quelvio::sqlite
