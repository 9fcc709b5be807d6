/*
 * Provides the PostgreSQL server for store tests and gives each test throwaway databases on it.
 * server_url resolves once per process: it reads a URL file named by the environment, or else
 * starts a cluster through the cluster script in a new temporary folder, held by a function-local
 * static that stops it at exit. TestDatabases::create makes uniquely named databases through a
 * connection to the server's own database. Its destructor drops each database it made, forcing off
 * remaining sessions.
 */
#include "postgres_test_server.hpp"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "auth/postgres_connection.hpp"

#ifndef QUELVIO_POSTGRES_CLUSTER_SCRIPT
#error "QUELVIO_POSTGRES_CLUSTER_SCRIPT must name tests/service/postgres-cluster.sh"
#endif

namespace quelvio::service::auth::testing_postgres {

namespace {

struct ClosePipe {
    // A popen stream must be closed with pclose so that the child process is waited for.
    void operator()(FILE* pipe) const { ::pclose(pipe); }
};

// A cluster this process started: stopped and deleted when the process ends.
class OwnCluster {
public:
    OwnCluster() {
        char folder[] = "/tmp/quelvio-auth-test-postgres-XXXXXX";
        if (!::mkdtemp(folder)) throw std::runtime_error("cannot make a folder for the test cluster");
        m_dir = folder;
        const std::string command = std::string(QUELVIO_POSTGRES_CLUSTER_SCRIPT) + " start " + m_dir;
        std::unique_ptr<FILE, ClosePipe> pipe(::popen(command.c_str(), "r"));
        if (!pipe) throw std::runtime_error("cannot run " + command);
        char line[512] = {};
        // Only the script's first output line is read, and it is taken as the URL, up to 511
        // characters.
        if (std::fgets(line, sizeof line, pipe.get())) m_url = line;
        while (!m_url.empty() && std::isspace(static_cast<unsigned char>(m_url.back()))) m_url.pop_back();
        // release() hands the stream over so that pclose runs once here and its exit status can be
        // checked; the deleter would discard that status.
        if (::pclose(pipe.release()) != 0 || m_url.empty())
            throw std::runtime_error("the test cluster did not start (" + command + ")");
    }
    // This runs during static destruction at process exit, so a failure is printed rather than
    // thrown.
    ~OwnCluster() {
        const std::string command = std::string(QUELVIO_POSTGRES_CLUSTER_SCRIPT) + " stop " + m_dir;
        if (std::system(command.c_str()) != 0)
            std::fprintf(stderr, "could not stop the test cluster in %s\n", m_dir.c_str());
    }
    const std::string& url() const { return m_url; }

private:
    std::string m_dir;
    std::string m_url;
};

std::string read_url_file(const char* path) {
    std::ifstream file(path);
    std::string url;
    std::getline(file, url);
    // A missing or unreadable file also leaves url empty, so it gets the same error.
    if (url.empty()) throw std::runtime_error(std::string("no test cluster URL in ") + path);
    return url;
}

// Runs one statement on the server's own database.
void on_server(const std::string& sql) {
    // A fresh connection per statement, to the server's own database, since a database cannot be
    // dropped by a session connected to it.
    PostgresTarget target(server_url());
    PostgresConnection connection(target);
    connection.execute(sql.c_str());
}

}  // namespace

const std::string& server_url() {
    // The lambda runs once, on first call, with initialisation that is safe across threads; the
    // environment variable is read only then.
    static const std::string url = [] {
        if (const char* file = std::getenv("QUELVIO_TEST_POSTGRES_URL_FILE")) return read_url_file(file);
        // Static, so the cluster outlives this call and its destructor stops the cluster when the
        // process exits.
        static OwnCluster cluster;
        return cluster.url();
    }();
    return url;
}

std::string url_of_database(const std::string& name) {
    const std::string& url = server_url();
    // Keeps the URL up to and including its last '/'. For example, a URL ending in '/postgres'
    // with name 't7_0_x' ends in '/t7_0_x' instead.
    return url.substr(0, url.rfind('/') + 1) + name;
}

std::string TestDatabases::create(const std::string& label) {
    static std::atomic<int> made{0};
    // The process id and the counter keep names distinct across test processes and within one. For
    // example, pid 4242 on the third call with label 'Login Flow' gives 't4242_2_login_flow'.
    std::string name = "t" + std::to_string(::getpid()) + "_" + std::to_string(made++) + "_";
    for (const char c : label) {
        // Appending stops at 60 characters, under PostgreSQL's 63-byte identifier limit.
        if (name.size() >= 60) break;
        name += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '_';
    }
    // The name holds only lowercase letters, digits and '_', so quoting it is enough.
    on_server("CREATE DATABASE \"" + name + "\"");
    m_names.push_back(name);
    return url_of_database(name);
}

TestDatabases::~TestDatabases() {
    for (const std::string& name : m_names) {
        try {
            // WITH (FORCE) ends sessions a test left open. An error is printed and the remaining
            // databases are still dropped.
            on_server("DROP DATABASE IF EXISTS \"" + name + "\" WITH (FORCE)");
        } catch (const std::exception& error) {
            std::fprintf(stderr, "could not drop the test database %s: %s\n", name.c_str(), error.what());
        }
    }
}

}  // namespace quelvio::service::auth::testing_postgres
