#pragma once
// A few connections to one PostgreSQL server shared by every thread: each call takes one,
// or waits for one to come back once `most_connections` are out.
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "auth/postgres_connection.hpp"

namespace quelvio::service::auth {

class PostgresPool {
public:
    PostgresPool(PostgresTarget target, std::size_t most_connections);
    PostgresPool(const PostgresPool&) = delete;
    PostgresPool& operator=(const PostgresPool&) = delete;

    // Runs `work` on a connection of its own. When the connection turns out to have been
    // dropped (a server restart) before any statement of `work` was done, the idle ones
    // are let go too and `work` is tried once more on a new connection; a failure later in
    // `work` is not tried again, since part of it may have been done.
    template <class Work>
    auto run(Work&& work) {
        for (int attempt = 0;; ++attempt) {
            Lease lease(*this);
            try {
                return work(lease.connection());
            } catch (const PostgresError& error) {
                if (attempt > 0 || !error.connection_lost || !error.before_any_statement) throw;
                drop_idle();
            }
        }
    }

    const PostgresTarget& target() const { return m_target; }

private:
    class Lease {
    public:
        explicit Lease(PostgresPool& pool) : m_pool(pool), m_connection(pool.take()) {}
        ~Lease() { m_pool.give_back(std::move(m_connection)); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        PostgresConnection& connection() { return *m_connection; }

    private:
        PostgresPool& m_pool;
        std::unique_ptr<PostgresConnection> m_connection;
    };

    std::unique_ptr<PostgresConnection> take();
    void give_back(std::unique_ptr<PostgresConnection> connection);
    void drop_idle();

    const PostgresTarget m_target;  // before the connections, which refer to it
    const std::size_t m_most;
    std::mutex m_mutex;
    std::condition_variable m_given_back;
    std::vector<std::unique_ptr<PostgresConnection>> m_idle;
    std::size_t m_open = 0;  // idle or handed out
};

}  // namespace quelvio::service::auth
