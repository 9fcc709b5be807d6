#include "common/sqlite/transaction.hpp"

#include "common/sqlite/database.hpp"

namespace quelvio::sqlite {

Transaction::Transaction(sqlite3* db, Begin begin)
    : m_db(db), m_failure(execute(db, begin == Begin::immediate ? "BEGIN IMMEDIATE" : "BEGIN")) {}

Transaction::~Transaction() {
    // After some failures (a full disk, an I/O error) SQLite has rolled back already.
    if (!m_failure && !m_committed && !sqlite3_get_autocommit(m_db)) execute(m_db, "ROLLBACK");
}

ErrorText Transaction::commit() {
    auto error = execute(m_db, "COMMIT");
    if (!error) m_committed = true;
    return error;
}

}  // namespace quelvio::sqlite
