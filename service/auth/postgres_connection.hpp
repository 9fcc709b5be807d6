#pragma once
// One connection to a PostgreSQL server over libpq, with its handles owned: statements
// with parameters (bytea as raw bytes), results read in binary, errors that name the
// server but never the password of its URL.
#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quelvio::service::auth {

// Where a postgresql:// URL points, as far as it may be told: its password is kept only
// to be struck out of any text that might echo it.
class PostgresTarget {
public:
    // Throws a text without the password when the URL cannot be read.
    explicit PostgresTarget(std::string url);

    const std::string& url() const { return m_url; }
    // "host:port/database", for logs and errors.
    const std::string& description() const { return m_description; }
    bool has_password() const { return !m_passwords.empty(); }
    // `text` with every form of the password replaced by "***".
    std::string without_password(std::string text) const;

private:
    std::string m_url;
    std::string m_description;
    std::vector<std::string> m_passwords;  // as written in the URL and decoded
};

// A failure of the server or of the connection, its text naming the server.
class PostgresError : public std::runtime_error {
public:
    PostgresError(const std::string& text, bool connection_lost, bool before_any_statement)
        : std::runtime_error(text),
          connection_lost(connection_lost),
          before_any_statement(before_any_statement) {}
    // The connection is gone (the server restarted, the network dropped it).
    bool connection_lost;
    // Nothing had been sent on this connection since it was handed out, so nothing was done.
    bool before_any_statement;
};

class PostgresResult {
public:
    struct Clear {
        void operator()(PGresult* result) const { PQclear(result); }
    };
    explicit PostgresResult(PGresult* result) : m_result(result) {}

    int rows() const { return PQntuples(m_result.get()); }
    // text, bytea and the like: the bytes as they are.
    std::string bytes(int row, int column) const;
    // bigint columns only (results are binary).
    std::int64_t bigint(int row, int column) const;
    bool boolean(int row, int column) const;

private:
    std::unique_ptr<PGresult, Clear> m_result;
};

// A statement parameter: text (numbers as their decimal text) or bytea as raw bytes.
struct PostgresParam {
    PostgresParam(std::string_view text) : value(text) {}
    PostgresParam(const std::string& text) : value(text) {}
    PostgresParam(const char* text) : value(text) {}
    PostgresParam(std::int64_t number) : value(std::to_string(number)) {}
    static PostgresParam bytea(std::string_view bytes) {
        PostgresParam param(bytes);
        param.binary = true;
        return param;
    }

    std::string value;
    bool binary = false;
};

class PostgresConnection {
public:
    // Connects at once; throws PostgresError naming the server.
    explicit PostgresConnection(const PostgresTarget& target);

    // One statement with parameters.
    PostgresResult execute(const char* sql, const std::vector<PostgresParam>& params = {});
    // Several statements without parameters (schema changes).
    void execute_script(const char* sql);

    // Whether the connection can go back to a pool: alive and outside any transaction.
    bool reusable() const;
    // Called when the connection is handed out: a failure before the next statement
    // succeeds may be tried again on a new connection.
    void mark_handed_out() { m_statements_done = 0; }

private:
    struct Finish {
        void operator()(PGconn* connection) const { PQfinish(connection); }
    };

    PostgresResult checked(PGresult* result, const char* sql);

    const PostgresTarget& m_target;
    std::unique_ptr<PGconn, Finish> m_connection;
    int m_statements_done = 0;
};

// Rolls back unless committed, so an early return or a throw leaves nothing half-done.
class PostgresTransaction {
public:
    explicit PostgresTransaction(PostgresConnection& connection);
    ~PostgresTransaction();
    PostgresTransaction(const PostgresTransaction&) = delete;
    PostgresTransaction& operator=(const PostgresTransaction&) = delete;

    void commit();

private:
    PostgresConnection& m_connection;
    bool m_done = false;
};

}  // namespace quelvio::service::auth
