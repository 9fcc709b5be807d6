/*
 * Polls a connection's socket without blocking to judge what its peer has done, and runs a thread
 * that repeats that check every interval until the watcher is destroyed, setting the caller's flag
 * once the peer counts as gone. The destructor sets m_done under the mutex and notifies, so the
 * thread's wait returns at once and join never waits out a whole interval.
 */
#include "http/peer_watch.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cstring>

namespace quelvio::service::http {

PeerState peer_state(int socket) {
    pollfd watched{socket, POLLRDHUP, 0};
    // A timeout of zero makes this a check, not a wait; no event, or a failed poll, counts as
    // here.
    if (poll(&watched, 1, 0) <= 0) return PeerState::here;
    if ((watched.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return PeerState::gone;
    return (watched.revents & POLLRDHUP) != 0 ? PeerState::done_sending : PeerState::here;
}

PeerWatch::PeerWatch(int socket, bool may_answer_interim, std::chrono::milliseconds interval,
                     std::atomic<bool>& left) {
    if (socket < 0) return;
    m_thread = std::thread([=, this, &left] { watch(socket, may_answer_interim, interval, left); });
}

PeerWatch::~PeerWatch() {
    {
        std::lock_guard lock(m_mutex);
        m_done = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

void PeerWatch::watch(int socket, bool may_answer_interim, std::chrono::milliseconds interval,
                      std::atomic<bool>& left) {
    bool asked = false;
    std::unique_lock lock(m_mutex);
    while (!m_wake.wait_for(lock, interval, [this] { return m_done; })) {
        const auto state = peer_state(socket);
        if (state == PeerState::here) continue;
        if (state == PeerState::done_sending && may_answer_interim) {
            if (asked) continue;  // still there, unless a reset comes
            asked = true;
            const auto size = std::strlen(still_working_answer);
            if (::send(socket, still_working_answer, size, MSG_NOSIGNAL | MSG_DONTWAIT) ==
                static_cast<ssize_t>(size))
                continue;
        }
        left = true;
        return;
    }
}

}  // namespace quelvio::service::http
