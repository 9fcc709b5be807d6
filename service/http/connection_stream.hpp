#pragma once
// One client connection as the HTTP library reads and writes it: its socket, a read buffer,
// the library's timeouts, and a deadline by which a whole request must have arrived.
#include <httplib.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace quelvio::service::http {

// An address and port as numbers ("127.0.0.1", "::1"); a port of -1 when unknown.
struct Endpoint {
    std::string address;
    int port = -1;
};

Endpoint peer_endpoint(int socket);
Endpoint local_endpoint(int socket);

class ConnectionStream final : public httplib::Stream {
public:
    using Clock = std::chrono::steady_clock;

    // Does not own `socket`.
    ConnectionStream(int socket, std::chrono::milliseconds read_timeout,
                     std::chrono::milliseconds write_timeout);

    // Every read fails from `deadline` on, however steadily bytes come: set when a request
    // begins, it bounds the time its request line, headers and body take to arrive.
    void set_deadline(Clock::time_point deadline);
    // Whether a read failed because the deadline had passed.
    bool deadline_passed() const { return m_deadline_passed; }

    bool is_readable() const override { return m_begin < m_end; }
    bool wait_readable() const override;
    bool wait_writable() const override;
    // A client that only shut its sending side still reads: only a reset or a close of both
    // directions counts as gone.
    bool is_peer_alive() const override;
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    int socket() const override { return m_socket; }
    time_t duration() const override;
    void set_read_timeout(time_t sec, time_t usec = 0) override;
    void set_max_timeout(time_t msec) override;
    const char* buffered_data(size_t& size) const override;
    void consume_buffered(size_t size) override;

private:
    // Waits until the socket has `events` (POLLIN or POLLOUT) or `until` passes.
    bool wait_for(short events, Clock::time_point until) const;
    ssize_t receive(char* into, std::size_t size);

    const int m_socket;
    std::chrono::milliseconds m_read_timeout;
    const std::chrono::milliseconds m_write_timeout;
    Clock::time_point m_deadline = Clock::time_point::max();
    mutable bool m_deadline_passed = false;
    // The library bounds a run of reads (a request's line and headers) as a whole.
    std::optional<Clock::time_point> m_reads_bound;
    Clock::time_point m_bound_set = Clock::now();

    std::array<char, 4096> m_buffer{};
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
};

}  // namespace quelvio::service::http
