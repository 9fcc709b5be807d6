#include "store/sqlite_handle.hpp"

#include <cstring>

namespace quelvio::store {

std::string error_text(sqlite3* db, int code) {
    if (!db || sqlite3_errcode(db) == SQLITE_OK) return sqlite3_errstr(code);
    std::string text = sqlite3_errmsg(db);
    // "disk I/O error" or "unable to open database file" alone hide a full or read-only
    // disk: the system's own words say which.
    switch (sqlite3_errcode(db)) {
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_FULL:
    case SQLITE_READONLY:
    case SQLITE_PERM:
        if (const int system = sqlite3_system_errno(db); system != 0) text += " (" + std::string(std::strerror(system)) + ")";
        break;
    default:
        break;
    }
    return text;
}

Statement::Statement(sqlite3* db, std::string_view sql) : m_db(db) {
    sqlite3_stmt* raw = nullptr;
    const int code = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    m_statement.reset(raw);
    if (code != SQLITE_OK || !raw) m_failure = error_text(db, code);
}

bool Statement::bind(int index, std::string_view text) {
    // A null pointer would bind NULL, not the empty text.
    const char* data = text.data() ? text.data() : "";
    // SQLITE_STATIC: no copy of a value that may be megabytes; the caller keeps it alive.
    return sqlite3_bind_text64(m_statement.get(), index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8) ==
           SQLITE_OK;
}

bool Statement::bind(int index, sqlite3_int64 number) {
    return sqlite3_bind_int64(m_statement.get(), index, number) == SQLITE_OK;
}

int Statement::step() { return sqlite3_step(m_statement.get()); }

void Statement::reset() {
    sqlite3_reset(m_statement.get());
    sqlite3_clear_bindings(m_statement.get());
}

std::string_view Statement::column_text(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_statement.get(), column));
    if (!text) return {};
    return {text, static_cast<std::size_t>(sqlite3_column_bytes(m_statement.get(), column))};
}

sqlite3_int64 Statement::column_int64(int column) const {
    return sqlite3_column_int64(m_statement.get(), column);
}

std::optional<std::string> execute(sqlite3* db, std::string_view sql) {
    Statement statement(db, sql);
    if (statement.failure()) return statement.failure();
    int code;
    while ((code = statement.step()) == SQLITE_ROW) {
    }
    if (code != SQLITE_DONE) return error_text(db, code);
    return std::nullopt;
}

std::optional<std::string> query_text(sqlite3* db, std::string_view sql) {
    Statement statement(db, sql);
    if (statement.failure() || statement.step() != SQLITE_ROW) return std::nullopt;
    return std::string(statement.column_text(0));
}

}  // namespace quelvio::store
