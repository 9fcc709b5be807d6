#pragma once
// The PostgreSQL server the store tests run against: the cluster a ctest fixture started
// (its URL in the file that QUELVIO_TEST_POSTGRES_URL_FILE names), else one this process
// starts with tests/service/postgres-cluster.sh on first use and stops when it exits.
// Each test takes databases of its own, so tests may run at once on one server.
#include <string>
#include <vector>

namespace quelvio::service::auth::testing_postgres {

class TestDatabases {
public:
    TestDatabases() = default;
    ~TestDatabases();  // drops them
    TestDatabases(const TestDatabases&) = delete;
    TestDatabases& operator=(const TestDatabases&) = delete;

    // The URL of a new, empty database (with the server's password); throws when the
    // server cannot be started or reached.
    std::string create(const std::string& label);

private:
    std::vector<std::string> m_names;
};

// The server's own URL (its password in it), starting the server when needed.
const std::string& server_url();
// That URL pointed at another database.
std::string url_of_database(const std::string& name);

}  // namespace quelvio::service::auth::testing_postgres
