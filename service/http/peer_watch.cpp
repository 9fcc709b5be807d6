#include "http/peer_watch.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace quelvio::service::http {

namespace {

struct Endpoint {
    std::string address;
    int port = -1;
};

Endpoint numeric(const sockaddr_storage& address, socklen_t length) {
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, service,
                    sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return {};
    Endpoint endpoint{host, -1};
    std::from_chars(service, service + std::strlen(service), endpoint.port);
    return endpoint;
}

}  // namespace

int find_connection(int local_port, const std::string& peer_address, int peer_port) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        int fd = -1;
        const auto name = entry.path().filename().string();
        if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc{}) continue;
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
        if (address.ss_family != AF_INET && address.ss_family != AF_INET6) continue;
        if (numeric(address, length).port != local_port) continue;
        length = sizeof address;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
        const auto peer = numeric(address, length);
        if (peer.port == peer_port && peer.address == peer_address) return fd;
    }
    return -1;
}

bool peer_has_left(int socket) {
    pollfd watched{socket, POLLRDHUP, 0};
    if (poll(&watched, 1, 0) <= 0) return false;
    return (watched.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

PeerWatch::PeerWatch(int socket, std::chrono::milliseconds interval, std::atomic<bool>& left) {
    if (socket < 0) return;
    m_thread = std::thread([this, socket, interval, &left] {
        std::unique_lock lock(m_mutex);
        while (!m_wake.wait_for(lock, interval, [this] { return m_done; })) {
            if (peer_has_left(socket)) {
                left = true;
                return;
            }
        }
    });
}

PeerWatch::~PeerWatch() {
    {
        std::lock_guard lock(m_mutex);
        m_done = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

}  // namespace quelvio::service::http
