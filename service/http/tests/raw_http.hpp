#pragma once
// A bare HTTP/1.1 client for tests that need full control of the request (Host, Origin,
// hanging up half-way) and to read a stream as it comes.
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quelvio::service::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;                            // chunked bodies joined
    std::string header(const std::string& name) const {
        const auto found = headers.find(name);
        return found == headers.end() ? "" : found->second;
    }
};

// The request's bytes; a Host header for 127.0.0.1:port is added unless `headers` has one.
std::string request_text(int port, const std::string& method, const std::string& path,
                         const std::string& body, const HeaderList& headers);

class Connection {
public:
    // From `from`, a loopback address (127.0.0.2 is another client than 127.0.0.1).
    explicit Connection(int port, const std::string& from = "127.0.0.1");
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool send(const std::string& bytes);
    // Closes the sending side only (the server sees the end of the request's bytes).
    void shut_sending();
    // Whether something has arrived (bytes, the server's close or a reset) that is not read yet.
    bool has_input() const;
    // Reads until `text` has arrived (true) or the peer closed or `limit` passed (false).
    bool read_until(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Reads to the end of the connection.
    std::string read_all(std::chrono::milliseconds limit = std::chrono::seconds(10));
    const std::string& received() const { return m_received; }
    void close();

private:
    bool read_some(std::chrono::steady_clock::time_point deadline);
    int m_fd = -1;
    std::string m_received;
};

// The final answer; interim (1xx) answers before it are skipped.
HttpReply parse_reply(const std::string& raw);

// One request on its own connection ("Connection: close"), the whole answer parsed.
HttpReply fetch(int port, const std::string& method, const std::string& path, const std::string& body = "",
                const HeaderList& headers = {});

}  // namespace quelvio::service::testing
