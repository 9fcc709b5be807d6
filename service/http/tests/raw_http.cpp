/*
 * Test-side HTTP/1.1 client over raw loopback sockets. request_text builds a request's bytes, and
 * Connection writes them from a chosen source address and accumulates everything the server sends
 * in m_received. parse_reply turns that accumulated text into an HttpReply, and fetch chains the
 * three for a one-shot request. Reads stop at a deadline, an error or the server's close, never at
 * message framing. Requests from request_text always carry "Connection: close", so the server's
 * close is what normally ends a read_all.
 */
#include "raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace quelvio::service::testing {

namespace {

// Lowercases byte by byte; the cast to unsigned char keeps std::tolower defined for bytes above
// 127, such as UTF-8 in header values.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Joins the data of a chunked body. Each round reads a hex size line, copies that many bytes after
// its CRLF and skips the CRLF after the data. For "5\r\nhello\r\n0\r\n\r\n", the first round takes
// "hello" and moves at to 10, where the zero-size chunk ends the loop; trailers are ignored. A
// truncated body yields what arrived, since substr clamps and a missing CRLF breaks out.
std::string dechunk(const std::string& body) {
    std::string out;
    std::size_t at = 0;
    while (at < body.size()) {
        const auto line_end = body.find("\r\n", at);
        if (line_end == std::string::npos) break;
        // std::stoul throws if the line does not begin with a hex digit, and it stops at the first
        // non-hex character, so anything after the size digits is passed over.
        const auto size = std::stoul(body.substr(at, line_end - at), nullptr, 16);
        if (size == 0) break;
        out += body.substr(line_end + 2, size);
        at = line_end + 2 + size + 2;
    }
    return out;
}

}  // namespace

std::string request_text(int port, const std::string& method, const std::string& path,
                         const std::string& body, const HeaderList& headers) {
    std::string text = method + " " + path + " HTTP/1.1\r\n";
    // The Host check ignores case, so a test's own "host" replaces the default instead of adding a
    // second Host line.
    const bool has_host = std::any_of(headers.begin(), headers.end(),
                                      [](const auto& header) { return lower(header.first) == "host"; });
    if (!has_host) text += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    // POST always carries a Content-Length, 0 for an empty body, so a post of "" is still a framed
    // request; other methods get the header only when a body is given.
    if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // Connection: close comes after the caller's headers, so the server ends the connection after
    // answering and read_all returns at the close rather than at its deadline.
    text += "Connection: close\r\n\r\n" + body;
    return text;
}

Connection::Connection(int port, const std::string& from) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in source{};
    source.sin_family = AF_INET;
    if (inet_pton(AF_INET, from.c_str(), &source.sin_addr) != 1 ||
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
        close();
        throw std::runtime_error("cannot send from " + from);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    // The destination is always the loopback address; only the source address varies.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close();
        throw std::runtime_error("connect failed");
    }
}

Connection::~Connection() { close(); }

// Resetting m_fd to -1 makes a second close, such as the destructor's after an explicit close, do
// nothing.
void Connection::close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

bool Connection::send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a connection the server has closed into an error return
        // instead of SIGPIPE ending the test process. A partial send loops on the remainder.
        const auto n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

void Connection::shut_sending() { ::shutdown(m_fd, SHUT_WR); }

// A zero-timeout poll never blocks. A peer's close also makes the socket readable, which is how
// tests see that the server has closed.
bool Connection::has_input() const {
    pollfd waiting{m_fd, POLLIN, 0};
    return ::poll(&waiting, 1, 0) > 0;
}

bool Connection::read_some(std::chrono::steady_clock::time_point deadline) {
    // The time left is truncated to whole milliseconds, so a deadline less than 1 ms away counts
    // as already passed.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd waiting{m_fd, POLLIN, 0};
    // poll timing out or failing, and recv returning 0 at the peer's close, all end the read with
    // false; up to 16 KiB are appended per call.
    if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[16384];
    const auto n = ::recv(m_fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    m_received.append(buffer, static_cast<std::size_t>(n));
    return true;
}

bool Connection::read_until(const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The search covers all of m_received, including earlier reads, so text that has already
    // arrived returns true without waiting.
    while (m_received.find(text) == std::string::npos) {
        if (!read_some(deadline)) return false;
    }
    return true;
}

std::string Connection::read_all(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Reads until close, error or deadline; the result is everything received on the connection so
    // far, not just this call's bytes.
    while (read_some(deadline)) {
    }
    return m_received;
}

HttpReply parse_reply(const std::string& all) {
    HttpReply reply;
    std::string raw = all;
    // Interim 1xx heads, such as the 102 sent while a long evaluation runs, are dropped one at a
    // time as long as a complete head is present.
    while (raw.starts_with("HTTP/1.1 1") && raw.find("\r\n\r\n") != std::string::npos)
        raw.erase(0, raw.find("\r\n\r\n") + 4);
    const auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos || raw.size() < 12) return reply;
    // Bytes 9 to 11 of "HTTP/1.1 200 OK" are the status digits; std::stoi throws if they are not
    // numeric.
    reply.status = std::stoi(raw.substr(9, 3));
    std::size_t at = raw.find("\r\n") + 2;
    while (at < head_end) {
        const auto line_end = raw.find("\r\n", at);
        const auto line = raw.substr(at, line_end - at);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            auto value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            // Names are lowercased and a repeated header keeps its last value; only leading spaces
            // are trimmed from the value.
            reply.headers[lower(line.substr(0, colon))] = value;
        }
        at = line_end + 2;
    }
    reply.body = raw.substr(head_end + 4);
    // A chunked reply is joined here, so tests compare the payload without the chunk framing.
    if (lower(reply.header("transfer-encoding")) == "chunked") reply.body = dechunk(reply.body);
    return reply;
}

HttpReply fetch(int port, const std::string& method, const std::string& path, const std::string& body,
                const HeaderList& headers) {
    Connection connection(port);
    connection.send(request_text(port, method, path, body, headers));
    return parse_reply(connection.read_all());
}

}  // namespace quelvio::service::testing
