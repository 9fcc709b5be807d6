#include "loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>

namespace quelvio::testing {

namespace {

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::system_category(), what); }

// The request line and headers, read up to their end.
std::string read_request_head(int fd) {
    std::string request;
    char chunk[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) return {};
        request.append(chunk, static_cast<std::size_t>(got));
    }
    return request.substr(0, request.find("\r\n\r\n") + 2);
}

// The request target of "GET /path HTTP/1.1".
std::string request_path(const std::string& request) {
    auto start = request.find(' ');
    auto end = request.find(' ', start + 1);
    if (start == std::string::npos || end == std::string::npos) return {};
    return request.substr(start + 1, end - start - 1);
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string Connection::header(std::string_view name) const {
    std::size_t at = m_request.find("\r\n");
    while (at != std::string::npos && at + 2 < m_request.size()) {
        const std::size_t start = at + 2;
        const std::size_t end = m_request.find("\r\n", start);
        const std::string_view line(m_request.data() + start,
                                    (end == std::string::npos ? m_request.size() : end) - start);
        const auto colon = line.find(':');
        if (colon == name.size()) {
            bool same = true;
            for (std::size_t i = 0; i < colon && same; ++i) same = lower(line[i]) == lower(name[i]);
            if (same) {
                std::string_view value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
                return std::string(value);
            }
        }
        at = end;
    }
    return {};
}

bool Connection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t sent = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

void Connection::hold() {
    std::unique_lock lock(m_server.m_mutex);
    m_server.m_changed.wait(lock, [&] { return m_server.m_released || m_server.m_stopping; });
}

std::string response(std::string_view status, std::string_view headers, std::string_view body) {
    std::string text = "HTTP/1.1 ";
    text += status;
    text += "\r\n";
    text += headers;
    text += "Connection: close\r\n\r\n";
    text += body;
    return text;
}

Handler serve(std::string body) {
    return [body = std::move(body)](Connection& connection) {
        connection.send(response("200 OK", "Content-Length: " + std::to_string(body.size()) + "\r\n", body));
    };
}

LoopbackServer::LoopbackServer() {
    m_listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen_fd < 0) fail("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
    if (::listen(m_listen_fd, 16) != 0) fail("listen");
    socklen_t length = sizeof address;
    if (::getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) fail("getsockname");
    m_port = ntohs(address.sin_port);
    m_acceptor = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    ::shutdown(m_listen_fd, SHUT_RDWR);  // wakes the blocked accept
    m_acceptor.join();
    for (auto& worker : m_workers) worker.join();
    ::close(m_listen_fd);
}

void LoopbackServer::route(std::string path, Handler handler) {
    std::lock_guard lock(m_mutex);
    m_routes[std::move(path)] = std::move(handler);
}

std::string LoopbackServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path);
}

std::vector<std::string> LoopbackServer::request_heads(std::string_view path) const {
    std::lock_guard lock(m_mutex);
    auto found = m_heads.find(path);
    return found == m_heads.end() ? std::vector<std::string>{} : found->second;
}

int LoopbackServer::requests(std::string_view path) const {
    std::lock_guard lock(m_mutex);
    auto found = m_requests.find(path);
    return found == m_requests.end() ? 0 : found->second;
}

bool LoopbackServer::wait_for_requests(std::string_view path, int count) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(10), [&] {
        auto found = m_requests.find(path);
        return found != m_requests.end() && found->second >= count;
    });
}

void LoopbackServer::release() {
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
    }
    m_changed.notify_all();
}

void LoopbackServer::accept_loop() {
    for (;;) {
        int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard lock(m_mutex);
        if (m_stopping) {
            if (fd >= 0) ::close(fd);
            return;
        }
        if (fd < 0) continue;
        m_workers.emplace_back([this, fd] { serve_connection(fd); });
    }
}

void LoopbackServer::serve_connection(int fd) {
    std::string head = read_request_head(fd);
    std::string path = request_path(head);
    Handler handler;
    {
        std::lock_guard lock(m_mutex);
        ++m_requests[path];
        m_heads[path].push_back(head);
        if (auto found = m_routes.find(path); found != m_routes.end()) handler = found->second;
    }
    m_changed.notify_all();
    Connection connection(*this, fd, std::move(head));
    if (handler) {
        handler(connection);
    } else {
        connection.send(response("404 Not Found", "Content-Length: 9\r\n", "not found"));
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

}  // namespace quelvio::testing
