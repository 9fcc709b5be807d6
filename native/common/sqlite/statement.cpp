#include "common/sqlite/statement.hpp"

#include "common/sqlite/database.hpp"

namespace quelvio::sqlite {

namespace {

// A null pointer would bind NULL, not the empty text or blob.
const char* bytes_of(std::string_view value) { return value.data() ? value.data() : ""; }

sqlite3_destructor_type lifetime(Binding binding) {
    return binding == Binding::copied ? SQLITE_TRANSIENT : SQLITE_STATIC;
}

}  // namespace

Statement::Statement(sqlite3* db, std::string_view sql) : m_db(db) {
    sqlite3_stmt* raw = nullptr;
    const int code = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    m_statement.reset(raw);
    if (code != SQLITE_OK) {
        fail(code);
    } else if (!raw) {
        // Only blanks or comments: nothing that could run.
        m_failed_code = SQLITE_MISUSE;
        m_failure = "no statement in \"" + std::string(sql) + "\"";
    }
}

void Statement::fail(int code) {
    if (m_failed_code != SQLITE_OK) return;
    m_failed_code = code;
    m_failure = error_text(m_db, code);
}

Statement& Statement::bound(int code) {
    if (code != SQLITE_OK) fail(code);
    return *this;
}

Statement& Statement::bind_text(int index, std::string_view text, Binding binding) {
    if (!m_statement) return *this;
    return bound(sqlite3_bind_text64(m_statement.get(), index, bytes_of(text), text.size(), lifetime(binding),
                                     SQLITE_UTF8));
}

Statement& Statement::bind_blob(int index, std::string_view bytes, Binding binding) {
    if (!m_statement) return *this;
    return bound(
        sqlite3_bind_blob64(m_statement.get(), index, bytes_of(bytes), bytes.size(), lifetime(binding)));
}

Statement& Statement::bind_int(int index, std::int64_t value) {
    if (!m_statement) return *this;
    return bound(sqlite3_bind_int64(m_statement.get(), index, value));
}

int Statement::step() {
    if (m_failed_code != SQLITE_OK) return m_failed_code;
    const int code = sqlite3_step(m_statement.get());
    if (code != SQLITE_ROW && code != SQLITE_DONE) fail(code);
    return code;
}

int Statement::finish() {
    int code;
    while ((code = step()) == SQLITE_ROW) {
    }
    return code;
}

void Statement::reset() {
    if (!m_statement) return;
    sqlite3_reset(m_statement.get());
    sqlite3_clear_bindings(m_statement.get());
    m_failed_code = SQLITE_OK;
    m_failure.reset();
}

std::string_view Statement::column_text(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_statement.get(), column));
    if (!text) return {};
    return {text, static_cast<std::size_t>(sqlite3_column_bytes(m_statement.get(), column))};
}

std::string_view Statement::column_blob(int column) const {
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(m_statement.get(), column));
    if (!bytes) return {};
    return {bytes, static_cast<std::size_t>(sqlite3_column_bytes(m_statement.get(), column))};
}

std::int64_t Statement::column_int(int column) const {
    return sqlite3_column_int64(m_statement.get(), column);
}

}  // namespace quelvio::sqlite
