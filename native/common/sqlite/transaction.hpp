#pragma once
// A transaction as a guard: begun when made, rolled back when it leaves scope without a
// commit (an early return, a failed step), so nothing of it stays half done.

#include <sqlite3.h>

#include "common/result.hpp"

namespace quelvio::sqlite {

enum class Begin {
    deferred,   // BEGIN: locks when it first reads or writes (a consistent read of several tables)
    immediate,  // BEGIN IMMEDIATE: takes the write lock at once, so a writer never meets "busy" mid-way
};

class Transaction {
public:
    explicit Transaction(sqlite3* db, Begin begin = Begin::immediate);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    // Why it could not begin; then nothing is rolled back or committed.
    const ErrorText& failure() const { return m_failure; }

    // The error text when the commit fails; the destructor then rolls back.
    ErrorText commit();

private:
    sqlite3* m_db;
    ErrorText m_failure;
    bool m_committed = false;
};

}  // namespace quelvio::sqlite
