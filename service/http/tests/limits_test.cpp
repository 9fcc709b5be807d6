// What a client on the network can send: body and header limits, the deadline of a whole
// request, the connections one address may hold.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "server_fixture.hpp"

namespace quelvio::service::http {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Connection;

constexpr std::size_t mebibyte = 1024 * 1024;

// A request's line and headers as written here, nothing added.
std::string head(int port, const std::string& request_line, const HeaderList& headers) {
    std::string text = request_line + "\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    return text + "\r\n";
}

std::string chunk(const std::string& bytes) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    return size + bytes + "\r\n";
}

HttpReply answer_to(int port, const std::string& request) {
    Connection connection(port);
    connection.send(request);
    return testing::parse_reply(connection.read_all());
}

// How many of `connections` are refused as one address's connections too many, waiting up
// to `settle` for refusals still on their way. The others are still being read.
int count_refused(const std::vector<std::unique_ptr<Connection>>& connections,
                  std::chrono::milliseconds settle) {
    const auto until = std::chrono::steady_clock::now() + settle;
    int refused = 0;
    for (const auto& connection : connections) {
        while (!connection->has_input() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        if (!connection->has_input()) continue;
        const auto reply = testing::parse_reply(connection->read_all(1s));
        EXPECT_EQ(reply.status, 429) << reply.body;
        EXPECT_EQ(json::parse(reply.body, nullptr, false).value("error", ""), "rate_limited") << reply.body;
        ++refused;
    }
    return refused;
}

TEST_F(ServiceServerTest, ChunkedBodiesHaveTheOneMegabyteLimitToo) {
    backend.pieces = {"ok"};
    HeaderList headers = app_headers();
    headers.emplace_back("Transfer-Encoding", "chunked");
    headers.emplace_back("Connection", "close");

    const std::string whole = chunk(chat_body.substr(0, 10)) + chunk(chat_body.substr(10)) + "0\r\n\r\n";
    EXPECT_EQ(answer_to(port, head(port, "POST /chat HTTP/1.1", headers) + whole).status, 200);

    // Past the limit the answer comes without waiting for the rest (or the end) of the body.
    Connection connection(port);
    connection.send(head(port, "POST /chat HTTP/1.1", headers));
    const std::string piece = chunk(std::string(64 * 1024, ' '));
    for (std::size_t sent = 0; sent <= mebibyte; sent += 64 * 1024) connection.send(piece);
    expect_error(testing::parse_reply(connection.read_all()), 413, "payload_too_large");
    EXPECT_EQ(backend.requests().size(), 1u);
}

// Before the body is read, so an unauthenticated client cannot make the service hold (or
// even receive) megabytes: the answer comes while the client has sent only the head.
TEST_F(ServiceServerTest, BodiesAreNotReadBeforeTheAccessTokenIsChecked) {
    for (const char* path : {"/chat", "/evaluate", "/prepare"}) {
        for (const auto& framing : {HeaderList{{"Content-Length", std::to_string(64 * mebibyte)}},
                                    HeaderList{{"Transfer-Encoding", "chunked"}}}) {
            HeaderList headers = app_headers(/*signed_in=*/false);
            headers.emplace_back("Authorization", "Bearer forged");
            headers.insert(headers.end(), framing.begin(), framing.end());
            Connection connection(port);
            connection.send(head(port, std::string("POST ") + path + " HTTP/1.1", headers));
            const auto reply = testing::parse_reply(connection.read_all(5s));
            expect_error(reply, 401, "unauthorized");
            EXPECT_EQ(reply.header("connection"), "close") << path;
        }
    }
    EXPECT_TRUE(backend.requests().empty());
    EXPECT_TRUE(backend.prepared().empty());
}

TEST_F(ServiceServerTest, HeaderLinesAreLimitedInNumberAndLength) {
    const struct {
        int lines;          // besides Host and Connection
        std::size_t value;  // bytes of each line's value
        int status;
    } cases[] = {
        {98, 10, 200},      // 100 in all
        {99, 10, 400},      // 101
        {20'000, 10, 400},  // a flood
        {1, 8'100, 200},    // a line of 8,110 bytes
        {1, 8'300, 400},    // over 8 KiB
    };
    for (const auto& c : cases) {
        HeaderList headers;
        for (int i = 0; i < c.lines; ++i)
            headers.emplace_back("X-Line-" + std::to_string(i), std::string(c.value, 'a'));
        headers.emplace_back("Connection", "close");
        const auto reply = answer_to(port, head(port, "GET /health HTTP/1.1", headers));
        EXPECT_EQ(reply.status, c.status) << c.lines << " lines of " << c.value;
        if (c.status == 400) expect_error(reply, 400, "bad_request");
    }
}

TEST_F(ServiceServerTest, ARequestTargetOverEightKilobytesIsRefusedWithItsCode) {
    const std::string near = "/health?padding=" + std::string(8192 - 16, 'a');
    EXPECT_EQ(testing::fetch(port, "GET", near).status, 200);
    expect_error(testing::fetch(port, "GET", near + "a"), 414, "uri_too_long");
}

TEST_F(ServiceServerTest, ANegativeContentLengthIsABadRequest) {
    for (const char* length : {"-1", "-1048577"}) {
        HeaderList headers = app_headers();
        headers.emplace_back("Content-Length", length);
        headers.emplace_back("Connection", "close");
        expect_error(answer_to(port, head(port, "POST /chat HTTP/1.1", headers) + chat_body), 400,
                     "bad_request");
    }
    EXPECT_TRUE(backend.requests().empty());
}

// A small server: 12 threads, at most 4 connections per client address, 127.0.0.3 a proxy.
class LimitedServiceServerTest : public ServiceServerTest {
protected:
    void adjust(ServerOptions& options) override {
        options.threads = 12;
        options.connections_per_client = 4;
        options.trusted_proxies = {"127.0.0.3"};
    }

    // Connections from `from`, each with a request begun and never finished.
    std::vector<std::unique_ptr<Connection>> hang(int count, const std::string& from) const {
        std::vector<std::unique_ptr<Connection>> connections;
        for (int i = 0; i < count; ++i) {
            connections.push_back(std::make_unique<Connection>(port, from));
            connections.back()->send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        }
        return connections;
    }

    HttpReply health_from(const std::string& from) const {
        Connection connection(port, from);
        connection.send(testing::request_text(port, "GET", "/health", "", {}));
        return testing::parse_reply(connection.read_all());
    }
};

TEST_F(LimitedServiceServerTest, SlowClientsOfOneAddressDoNotHoldUpAnother) {
    // 64 clients from one address send their headers a byte at a time, more than the
    // server has threads.
    const auto slow = hang(64, "127.0.0.1");
    const std::jthread drip([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            for (const auto& connection : slow) connection->send("X");
            std::this_thread::sleep_for(100ms);
        }
    });

    EXPECT_EQ(health_from("127.0.0.2").status, 200);
    // Meanwhile four of the slow ones are still being read (and still sending); the others
    // were refused at once.
    EXPECT_EQ(count_refused(slow, 1s), 60);
}

TEST_F(LimitedServiceServerTest, AProxysConnectionsAreNotCountedAgainstOneClient) {
    const auto from_proxy = hang(5, "127.0.0.3");
    const auto from_client = hang(4, "127.0.0.4");
    EXPECT_EQ(health_from("127.0.0.3").status, 200);
    // One of the client's five is refused: the last, unless a thread took it up first.
    const auto fifth = health_from("127.0.0.4");
    if (fifth.status != 429) {
        EXPECT_EQ(fifth.status, 200);
    }
    EXPECT_EQ(count_refused(from_client, 500ms) + (fifth.status == 429 ? 1 : 0), 1);
    EXPECT_EQ(count_refused(from_proxy, 0ms), 0);
    EXPECT_EQ(health_from("127.0.0.5").status, 200);
}

class ShortDeadlineServiceServerTest : public ServiceServerTest {
protected:
    void adjust(ServerOptions& options) override { options.request_timeout = 1s; }
};

// However steadily bytes come, the request has a second to arrive; then 408 and the
// connection is closed.
TEST_F(ShortDeadlineServiceServerTest, AWholeRequestMustArriveWithinTheDeadline) {
    HeaderList headers = app_headers();
    headers.emplace_back("Content-Length", "200");
    const std::string whole_head = head(port, "POST /chat HTTP/1.1", headers);
    const struct {
        const char* what;
        std::string start;
    } cases[] = {
        {"headers", "POST /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "},
        {"body", whole_head},
    };
    for (const auto& c : cases) {
        Connection connection(port);
        connection.send(c.start);
        const auto give_up = std::chrono::steady_clock::now() + 5s;
        while (!connection.has_input() && std::chrono::steady_clock::now() < give_up) {
            connection.send("a");
            std::this_thread::sleep_for(100ms);
        }
        expect_error(testing::parse_reply(connection.read_all(2s)), 408, "request_timeout");
        // Read to its end, a closed connection still shows input: the end.
        EXPECT_TRUE(connection.has_input()) << "still open after the " << c.what;
    }
    EXPECT_TRUE(backend.requests().empty());
}

}  // namespace
}  // namespace quelvio::service::http
