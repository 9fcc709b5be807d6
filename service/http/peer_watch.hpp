#pragma once
// Notices that the client of a plain (not streamed) request has hung up while its answer
// is still being generated. The HTTP library hands a handler no socket and writes
// nothing until the handler returns, so the socket is found by its two ends and watched
// for the client's close.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace quelvio::service::http {

// The connected socket in this process whose local port is `local_port` and whose peer is
// `peer_address` (numeric, as getnameinfo writes it) port `peer_port`; -1 when none.
int find_connection(int local_port, const std::string& peer_address, int peer_port);

// True once the peer has closed or reset the connection. A client that only shut down its
// sending side while it waits for the answer counts as gone too: no client of this
// service does that.
bool peer_has_left(int socket);

// Sets `left` when the peer of `socket` hangs up, checking every `interval`, until it is
// destroyed. Does nothing for a socket of -1.
class PeerWatch {
public:
    PeerWatch(int socket, std::chrono::milliseconds interval, std::atomic<bool>& left);
    ~PeerWatch();
    PeerWatch(const PeerWatch&) = delete;
    PeerWatch& operator=(const PeerWatch&) = delete;

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_done = false;
    std::thread m_thread;
};

}  // namespace quelvio::service::http
