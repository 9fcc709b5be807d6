#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the downloader's tests. Each
// connection carries one request; the route's handler writes the raw response
// and the connection closes when it returns, which also ends a body that has
// no declared length.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quelvio::testing {

class LoopbackServer;

class Connection {
public:
    Connection(LoopbackServer& server, int fd, std::string request)
        : m_server(server), m_fd(fd), m_request(std::move(request)) {}
    // The request line and headers, as received.
    const std::string& request() const { return m_request; }
    // The value of a request header (name in any case), or empty.
    std::string header(std::string_view name) const;
    // Writes all of `bytes`; false once the client has gone away.
    bool send(std::string_view bytes);
    // Blocks until the server is opened up (LoopbackServer::release) or stops.
    void hold();

private:
    LoopbackServer& m_server;
    int m_fd;
    std::string m_request;
};

using Handler = std::function<void(Connection&)>;

// A complete response with the given status line, extra header lines and body.
std::string response(std::string_view status, std::string_view headers, std::string_view body);
// A 200 response declaring the body's length.
Handler serve(std::string body);

class LoopbackServer {
public:
    LoopbackServer();
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    void route(std::string path, Handler handler);
    std::string url(std::string_view path) const;

    // How many requests have reached `path` so far.
    int requests(std::string_view path) const;
    // The request lines and headers of every request to `path`, in order.
    std::vector<std::string> request_heads(std::string_view path) const;
    // Waits until `path` has been requested `count` times; false after 10 s.
    bool wait_for_requests(std::string_view path, int count) const;

    // Lets every held connection go on.
    void release();

private:
    friend class Connection;
    void accept_loop();
    void serve_connection(int fd);

    int m_listen_fd = -1;
    int m_port = 0;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::map<std::string, Handler, std::less<>> m_routes;
    std::map<std::string, int, std::less<>> m_requests;
    std::map<std::string, std::vector<std::string>, std::less<>> m_heads;
    bool m_released = false;
    bool m_stopping = false;
    std::vector<std::thread> m_workers;
    std::thread m_acceptor;
};

}  // namespace quelvio::testing
