#include "http/listener.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "core/result.hpp"

namespace quelvio::service::http {

namespace {

using Clock = ConnectionStream::Clock;
using std::chrono::milliseconds;

thread_local const ConnectionStream* t_current = nullptr;

// Names the connection of this thread while it lives.
class Serving {
public:
    explicit Serving(const ConnectionStream& stream) { t_current = &stream; }
    ~Serving() { t_current = nullptr; }
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;
};

milliseconds as_duration(time_t seconds, time_t microseconds) {
    return milliseconds(seconds * 1000 + microseconds / 1000);
}

// Answered before anything is read: the client has its most connections open already.
void refuse_busy_client(int socket) {
    const std::string body =
        error_body("rate_limited", "this address has too many connections open; wait for one to end");
    const std::string reply =
        "HTTP/1.1 429 Too Many Requests\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\nRetry-After: 1\r\nVary: Origin\r\nConnection: close\r\n\r\n" +
        body;
    (void)::send(socket, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Shuts this side first, then reads and drops what the client still sends, until it
// closes too, `linger` has passed or 16 MiB have come (more than the kernel buffers of a
// connection hold): a close with unread bytes resets the connection, and a client still
// sending a body the service refused would lose the answer before it has read it.
void close_connection(int socket, milliseconds linger) {
    ::shutdown(socket, SHUT_WR);
    const auto until = Clock::now() + linger;
    char buffer[4096];
    std::size_t drained = 0;
    while (drained < 16 * 1024 * 1024) {
        const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
        if (left <= 0) break;
        pollfd waiting{socket, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(left)) <= 0) break;
        const auto n = ::recv(socket, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        drained += static_cast<std::size_t>(n);
    }
    ::close(socket);
}

}  // namespace

Listener::Listener(ConnectionLimits limits) : m_limits(std::move(limits)), m_slots(m_limits.per_client) {
    set_read_timeout(m_limits.request_timeout);
}

const ConnectionStream* Listener::current_connection() { return t_current; }

bool Listener::process_and_close_socket(::socket_t socket) {
    const auto peer = peer_endpoint(socket);
    const bool counted = !m_limits.uncounted.trusts(peer.address);
    const auto key = auth::client_key_of(peer.address);
    const auto slot =
        counted ? m_slots.take(key.empty() ? peer.address : key) : std::optional<ClientSlots::Slot>();
    if (counted && !slot) {
        refuse_busy_client(socket);
        close_connection(socket, milliseconds(0));
        return false;
    }
    ConnectionStream stream(socket, as_duration(read_timeout_sec_, read_timeout_usec_),
                            as_duration(write_timeout_sec_, write_timeout_usec_));
    bool served = false;
    {
        const Serving serving(stream);
        served = serve_guarded([&] { return serve(stream, peer, local_endpoint(socket)); });
    }
    close_connection(socket, milliseconds(1000));
    return served;  // the slot is given back after the close
}

bool Listener::serve(ConnectionStream& stream, const Endpoint& peer, const Endpoint& local) {
    bool served = false;
    for (std::size_t count = 0; keep_alive_max_count_ == 0 || count < keep_alive_max_count_; ++count) {
        // Bytes already read may hold the next request (pipelining).
        if (!stream.is_readable() && !next_request_arrives(stream.socket())) break;
        stream.set_deadline(Clock::now() + m_limits.request_timeout);
        bool closed = false;
        const bool last = count + 1 == keep_alive_max_count_;
        served = process_request(stream, peer.address, peer.port, local.address, local.port, last, closed,
                                 nullptr);
        if (!served || closed) break;
    }
    return served;
}

bool Listener::next_request_arrives(int socket) const {
    const auto until = Clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    // In short waits, so that an idle connection notices soon when the server stops.
    constexpr long long slice_ms = 100;
    for (;;) {
        if (svr_sock_ == INVALID_SOCKET) return false;
        const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
        if (left <= 0) return false;
        pollfd waiting{socket, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, static_cast<int>(std::min<long long>(left, slice_ms)));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

}  // namespace quelvio::service::http
