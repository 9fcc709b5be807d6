/*
 * Hands out PostgreSQL connections from a bounded pool. take reuses an idle connection, or opens a
 * new one while fewer than m_most are open, and otherwise blocks on m_given_back. give_back
 * returns a reusable connection to m_idle or closes it, and drop_idle closes every idle one.
 * m_open counts idle and handed-out connections together under m_mutex, and each path that lowers
 * it or adds an idle connection wakes waiters.
 */
#include "auth/postgres_pool.hpp"

#include <algorithm>

namespace quelvio::service::auth {

PostgresPool::PostgresPool(PostgresTarget target, std::size_t most_connections)
    : m_target(std::move(target)), m_most(std::max<std::size_t>(most_connections, 1)) {}

std::unique_ptr<PostgresConnection> PostgresPool::take() {
    std::unique_lock lock(m_mutex);
    // The predicate is checked again on every wakeup, so a spurious or stolen wakeup just waits
    // again.
    m_given_back.wait(lock, [this] { return !m_idle.empty() || m_open < m_most; });
    if (!m_idle.empty()) {
        std::unique_ptr<PostgresConnection> connection = std::move(m_idle.back());
        m_idle.pop_back();
        connection->mark_handed_out();
        return connection;
    }
    // The slot is counted before unlocking so that concurrent takers cannot open more than m_most
    // between them.
    ++m_open;
    lock.unlock();
    // Connecting takes a round trip or more: not while others wait for the lock.
    try {
        return std::make_unique<PostgresConnection>(m_target);
    } catch (...) {
        // A failed connect gives its slot back and wakes one waiter, which may then try to open a
        // connection itself.
        lock.lock();
        --m_open;
        m_given_back.notify_one();
        throw;
    }
}

void PostgresPool::give_back(std::unique_ptr<PostgresConnection> connection) {
    const bool reusable = connection && connection->reusable();
    {
        std::lock_guard lock(m_mutex);
        if (reusable) {
            m_idle.push_back(std::move(connection));
        } else {
            --m_open;
        }
    }
    m_given_back.notify_one();
    // A dropped connection is closed here, outside the lock.
}

void PostgresPool::drop_idle() {
    std::vector<std::unique_ptr<PostgresConnection>> dropped;
    {
        std::lock_guard lock(m_mutex);
        dropped.swap(m_idle);
        m_open -= dropped.size();
    }
    m_given_back.notify_all();
}

}  // namespace quelvio::service::auth
