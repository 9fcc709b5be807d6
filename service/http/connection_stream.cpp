/*
 * Adapts a socket it does not own to the HTTP library's stream interface. Reads go through a
 * 4096-byte buffer; each wait for input ends at the read timeout, the per-request deadline or the
 * library's bound on a run of reads, whichever comes first, and notes when the deadline was the
 * cause. Writes wait up to the write timeout for the socket to take bytes. The endpoint helpers
 * turn socket addresses into a numeric address and port.
 */
#include "http/connection_stream.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace quelvio::service::http {

namespace {

using Clock = ConnectionStream::Clock;

Endpoint endpoint_of(const sockaddr_storage& address, socklen_t length) {
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, service,
                    sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return {};
    Endpoint endpoint{host, -1};
    // A service string that is not a number leaves the port at -1.
    std::from_chars(service, service + std::strlen(service), endpoint.port);
    // An IPv4 client of a dual-stack socket: its IPv4 form, as the limits key it.
    if (endpoint.address.starts_with("::ffff:") && endpoint.address.find('.') != std::string::npos)
        endpoint.address.erase(0, 7);
    return endpoint;
}

// poll() takes whole milliseconds: round up, so that a wait never ends before `until`.
int milliseconds_until(Clock::time_point until) {
    const auto now = Clock::now();
    if (until <= now) return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    // 2.3 ms left gives 3; the 60 s cap keeps the value in an int, and wait_for polls again until
    // `until` has truly passed.
    return static_cast<int>(std::min<long long>(left, 60'000));
}

}  // namespace

Endpoint peer_endpoint(int socket) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
    return endpoint_of(address, length);
}

Endpoint local_endpoint(int socket) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
    return endpoint_of(address, length);
}

ConnectionStream::ConnectionStream(int socket, std::chrono::milliseconds read_timeout,
                                   std::chrono::milliseconds write_timeout)
    : m_socket(socket), m_read_timeout(read_timeout), m_write_timeout(write_timeout) {}

void ConnectionStream::set_deadline(Clock::time_point deadline) {
    m_deadline = deadline;
    m_deadline_passed = false;
}

bool ConnectionStream::wait_for(short events, Clock::time_point until) const {
    for (;;) {
        pollfd waiting{m_socket, events, 0};
        const int ready = ::poll(&waiting, 1, milliseconds_until(until));
        if (ready > 0) return true;  // ready, or an error or hang-up the next call reports
        if (ready == 0 && Clock::now() >= until) return false;
        // An interrupted poll is retried with the time that is left.
        if (ready < 0 && errno != EINTR) return false;
    }
}

bool ConnectionStream::wait_readable() const {
    if (is_readable()) return true;
    const auto now = Clock::now();
    // Checked before waiting: bytes that keep coming must not carry a request past either.
    if (now >= m_deadline) {
        m_deadline_passed = true;
        return false;
    }
    // Ending at the library's bound leaves m_deadline_passed false, so deadline_passed() reports
    // only the request deadline.
    if (m_reads_bound && now >= *m_reads_bound) return false;
    auto until = std::min(now + m_read_timeout, m_deadline);
    if (m_reads_bound) until = std::min(until, *m_reads_bound);
    if (wait_for(POLLIN, until)) return true;
    if (Clock::now() >= m_deadline) m_deadline_passed = true;
    return false;
}

bool ConnectionStream::wait_writable() const { return wait_for(POLLOUT, Clock::now() + m_write_timeout); }

bool ConnectionStream::is_peer_alive() const {
    pollfd watched{m_socket, POLLRDHUP, 0};
    // A poll that fails or reports nothing counts as alive, and POLLRDHUP alone does not count as
    // gone.
    if (::poll(&watched, 1, 0) <= 0) return true;
    return (watched.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0;
}

ssize_t ConnectionStream::receive(char* into, std::size_t size) {
    for (;;) {
        const auto n = ::recv(m_socket, into, size, 0);
        if (n >= 0 || errno != EINTR) return n;
    }
}

ssize_t ConnectionStream::read(char* ptr, size_t size) {
    if (is_readable()) {
        // Buffered bytes are handed out first, without touching the socket.
        const auto n = std::min(size, m_end - m_begin);
        std::memcpy(ptr, m_buffer.data() + m_begin, n);
        m_begin += n;
        return static_cast<ssize_t>(n);
    }
    if (!wait_readable()) return -1;
    // A read at least as large as the buffer goes straight into the caller's memory.
    if (size >= m_buffer.size()) return receive(ptr, size);
    const auto n = receive(m_buffer.data(), m_buffer.size());
    // A closed peer (0) or a failure (-1) passes through with the buffer left empty.
    if (n <= 0) return n;
    m_begin = 0;
    m_end = static_cast<std::size_t>(n);
    // The buffer now holds bytes, so this call takes the first branch and copies them out.
    return read(ptr, size);
}

ssize_t ConnectionStream::write(const char* ptr, size_t size) {
    if (!wait_writable()) return -1;
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // signal.
        const auto n = ::send(m_socket, ptr, size, MSG_NOSIGNAL);
        if (n >= 0 || errno != EINTR) return n;
    }
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
    auto peer = peer_endpoint(m_socket);
    ip = std::move(peer.address);
    port = peer.port;
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
    auto local = local_endpoint(m_socket);
    ip = std::move(local.address);
    port = local.port;
}

// Milliseconds since the last set_max_timeout, or since construction.
time_t ConnectionStream::duration() const {
    return static_cast<time_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_bound_set).count());
}

void ConnectionStream::set_read_timeout(time_t sec, time_t usec) {
    // Microseconds are cut to whole milliseconds: 1 s and 1500 µs give 1001 ms.
    m_read_timeout = std::chrono::milliseconds(sec * 1000 + usec / 1000);
}

void ConnectionStream::set_max_timeout(time_t msec) {
    m_bound_set = Clock::now();
    if (msec > 0) {
        // Zero or a negative value removes the bound instead of setting one in the past.
        m_reads_bound = m_bound_set + std::chrono::milliseconds(msec);
    } else {
        m_reads_bound.reset();
    }
}

const char* ConnectionStream::buffered_data(size_t& size) const {
    size = m_end - m_begin;
    return size > 0 ? m_buffer.data() + m_begin : nullptr;
}

// Clamped to what is buffered, so m_begin never passes m_end.
void ConnectionStream::consume_buffered(size_t size) { m_begin += std::min(size, m_end - m_begin); }

}  // namespace quelvio::service::http
