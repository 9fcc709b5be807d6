/*
 * Wraps libpq for the store: PostgresTarget parses the URL once and keeps every form of its
 * password to strike from messages, PostgresConnection opens a session and runs parameterized
 * statements with binary results, and PostgresResult decodes them. PostgresTransaction brackets
 * statements with BEGIN and COMMIT or ROLLBACK. Error texts built from server messages pass
 * through the target's without_password before they are thrown.
 */
#include "auth/postgres_connection.hpp"

#include <endian.h>

#include <cstring>
#include <map>

namespace quelvio::service::auth {

namespace {

// A statement that waits longer than this (a lock held by a stuck replica, a server under
// water) fails rather than holding a request thread; notices ("already exists, skipping")
// stay out of the log.
constexpr const char* session_settings = "-c statement_timeout=10000 -c client_min_messages=warning";
constexpr const char* connect_limit_seconds = "10";

struct FreeOptions {
    void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};

// The password as written between "user:" and "@" in the URL, before any decoding, so
// that it can be struck out even of a message about a URL libpq could not read.
std::string written_password(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return {};
    std::string_view rest = url.substr(scheme_end + 3);
    const auto at = rest.substr(0, rest.find_first_of("/?#")).rfind('@');
    if (at == std::string_view::npos) return {};
    const std::string_view user_info = rest.substr(0, at);
    const auto colon = user_info.find(':');
    return colon == std::string_view::npos ? std::string() : std::string(user_info.substr(colon + 1));
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace

PostgresTarget::PostgresTarget(std::string url) : m_url(std::move(url)) {
    // The written form is kept before parsing, so even a URL libpq rejects has its password struck
    // from the parse error.
    if (std::string written = written_password(m_url); !written.empty())
        m_passwords.push_back(std::move(written));
    char* error = nullptr;
    std::unique_ptr<PQconninfoOption, FreeOptions> options(PQconninfoParse(m_url.c_str(), &error));
    if (!options) {
        std::string why = error ? trimmed(error) : "out of memory";
        PQfreemem(error);
        throw std::runtime_error(without_password("the database URL cannot be read: " + why));
    }
    std::map<std::string, std::string> values;
    for (const PQconninfoOption* option = options.get(); option->keyword; ++option) {
        if (option->val) values[option->keyword] = option->val;
    }
    if (!values["password"].empty()) m_passwords.push_back(values["password"]);
    // Missing parts get readable defaults: no host or hostaddr means a local socket, no port means
    // 5432.
    std::string host = !values["host"].empty() ? values["host"] : values["hostaddr"];
    if (host.empty()) host = "local socket";
    const std::string port = values["port"].empty() ? "5432" : values["port"];
    const std::string database = values["dbname"].empty() ? "(the user's database)" : values["dbname"];
    // The description itself goes through without_password in case the password also appears in
    // the host or database name.
    m_description = without_password(host + ":" + port + "/" + database);
}

std::string PostgresTarget::without_password(std::string text) const {
    for (const std::string& password : m_passwords) {
        // Searching again from at + 3 skips the "***" just written: a password "pw" in "pw:pw"
        // becomes "***:***".
        for (auto at = text.find(password); at != std::string::npos; at = text.find(password, at + 3))
            text.replace(at, password.size(), "***");
    }
    return text;
}

std::string PostgresResult::bytes(int row, int column) const {
    return {PQgetvalue(m_result.get(), row, column),
            static_cast<std::size_t>(PQgetlength(m_result.get(), row, column))};
}

std::int64_t PostgresResult::bigint(int row, int column) const {
    // Results come back binary, so a bigint is exactly eight bytes in network byte order; any
    // other length means the column is not one.
    if (PQgetlength(m_result.get(), row, column) != 8) throw std::logic_error("not a bigint column");
    std::uint64_t network = 0;
    std::memcpy(&network, PQgetvalue(m_result.get(), row, column), sizeof network);
    return static_cast<std::int64_t>(be64toh(network));
}

bool PostgresResult::boolean(int row, int column) const {
    // A binary boolean is one byte, nonzero for true; a NULL has length 0 and reads as false.
    return PQgetlength(m_result.get(), row, column) == 1 && *PQgetvalue(m_result.get(), row, column) != 0;
}

PostgresConnection::PostgresConnection(const PostgresTarget& target) : m_target(target) {
    // Ours first: what the URL says replaces them.
    const char* keywords[] = {"connect_timeout", "application_name", "options", "dbname", nullptr};
    const char* values[] = {connect_limit_seconds, "quelvio-service", session_settings, target.url().c_str(),
                            nullptr};
    // The final 1 is expand_dbname, which makes libpq read the dbname value as the full URL.
    m_connection.reset(PQconnectdbParams(keywords, values, 1));
    if (!m_connection)
        throw PostgresError("sign-in database " + target.description() + ": out of memory", true, true);
    if (PQstatus(m_connection.get()) != CONNECTION_OK) {
        throw PostgresError(
            m_target.without_password("cannot connect to the sign-in database " + target.description() +
                                      ": " + trimmed(PQerrorMessage(m_connection.get()))),
            true, true);
    }
}

PostgresResult PostgresConnection::execute(const char* sql, const std::vector<PostgresParam>& params) {
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    for (const PostgresParam& param : params) {
        values.push_back(param.value.data());
        lengths.push_back(static_cast<int>(param.value.size()));
        formats.push_back(param.binary ? 1 : 0);
    }
    // Null parameter types let the server infer them; the last argument asks for binary results,
    // which bigint and boolean rely on. Text parameters need a terminating NUL, which each
    // std::string's data() supplies.
    PGresult* result = PQexecParams(m_connection.get(), sql, static_cast<int>(params.size()), nullptr,
                                    values.data(), lengths.data(), formats.data(), 1);
    return checked(result, sql);
}

void PostgresConnection::execute_script(const char* sql) {
    checked(PQexec(m_connection.get(), sql), "schema");
}

PostgresResult PostgresConnection::checked(PGresult* raw, const char* sql) {
    // Wrapped first so the result is cleared even when this throws.
    PostgresResult result(raw);
    const ExecStatusType status = raw ? PQresultStatus(raw) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
        ++m_statements_done;
        return result;
    }
    const bool lost = PQstatus(m_connection.get()) != CONNECTION_OK;
    std::string what = sql;
    // Only the statement's first word, such as DELETE, names it in the error, keeping the full SQL
    // out of the text.
    what = what.substr(0, what.find_first_of(" \n"));
    // before_any_statement is true only when no statement has succeeded since mark_handed_out,
    // telling a caller the attempt may be retried on a new connection.
    throw PostgresError(m_target.without_password("sign-in database " + m_target.description() + ": " + what +
                                                  ": " + trimmed(PQerrorMessage(m_connection.get()))),
                        lost, m_statements_done == 0);
}

bool PostgresConnection::reusable() const {
    return PQstatus(m_connection.get()) == CONNECTION_OK &&
           PQtransactionStatus(m_connection.get()) == PQTRANS_IDLE;
}

PostgresTransaction::PostgresTransaction(PostgresConnection& connection) : m_connection(connection) {
    m_connection.execute("BEGIN");
}

PostgresTransaction::~PostgresTransaction() {
    if (m_done) return;
    try {
        // Swallowing the error keeps a throwing destructor from terminating the program during
        // unwinding.
        m_connection.execute("ROLLBACK");
    } catch (const PostgresError&) {
        // A connection that cannot roll back is not handed out again (reusable() is false).
    }
}

void PostgresTransaction::commit() {
    m_connection.execute("COMMIT");
    // Set only after COMMIT succeeds; a failed COMMIT leaves m_done false, so the destructor still
    // tries ROLLBACK.
    m_done = true;
}

}  // namespace quelvio::service::auth
