#pragma once
// The service's HTTP side: /health, /chat, /evaluate, /prepare and the sign-in's /auth/* routes,
// behind the Host, Origin and size checks.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/authenticator.hpp"
#include "backend/backend.hpp"
#include "http/cancellations.hpp"

namespace quelvio::service::http {

struct ServerOptions {
    std::string host = "127.0.0.1";
    int port = 8080;  // 0: a free one, see ServiceServer::port()
    // Each open stream holds one; keep it well above the backend's parallel sequences.
    int threads = 64;
    std::size_t max_body_bytes = 1024 * 1024;
    std::string app_origin = "quelvio-app://app";
    // Host names accepted besides the loopback ones when listening on loopback: the public
    // name of a service behind a proxy on the same machine. Lower case, without a port.
    std::vector<std::string> extra_host_names;
    std::chrono::milliseconds heartbeat{1000};
    // A whole request (line, headers, body) must arrive within this of its first byte, or
    // the connection is closed.
    std::chrono::milliseconds request_timeout{10'000};
    // Connections one client address may have open at once (IPv6: one /64); beyond, 429.
    std::size_t connections_per_client = 16;
    // Reverse proxies (IP addresses): their connections carry many clients and are not
    // counted per client.
    std::vector<std::string> trusted_proxies;
    // How long a /chat waits for its first piece before its answer begins: a conversation
    // the backend refuses as too long (at once, before reading it) then answers 413.
    std::chrono::milliseconds first_piece_wait{1000};
    // One line per answered request (method, path, status, time); never headers or bodies.
    std::function<void(const std::string& line)> log;
};

class Listener;

class ServiceServer {
public:
    // Registers every route, those of the sign-in too. Both references must outlive this.
    ServiceServer(Backend& backend, auth::Authenticator& authenticator, ServerOptions options);
    ~ServiceServer();
    ServiceServer(const ServiceServer&) = delete;
    ServiceServer& operator=(const ServiceServer&) = delete;

    // Opens the listening socket; connections wait in its queue until run(). An error text
    // when that fails.
    std::optional<std::string> bind();
    int port() const { return m_port; }

    // Serves until stop(); returns once every connection has ended.
    void run();
    // From any thread, also before run(): cancels the running generations and ends run().
    void stop();

private:
    void add_routes();
    bool host_allowed(std::string_view host) const;
    // One line of the request log: method, path, status and, when known, milliseconds.
    void log_request(const std::string& method, const std::string& path, int status,
                     std::optional<std::chrono::steady_clock::time_point> started) const;

    Backend& m_backend;
    auth::Authenticator& m_authenticator;
    const ServerOptions m_options;
    const bool m_check_host;
    std::unique_ptr<Listener> m_server;
    Cancellations m_cancellations;
    int m_port = 0;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stopping{false};
};

}  // namespace quelvio::service::http
