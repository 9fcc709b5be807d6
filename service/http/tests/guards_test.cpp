/*
 * Checks the guard helpers against fixed inputs: which listen addresses count as loopback, how a
 * Host header reduces to a lower-case name without its port, which names pass as loopback, and
 * which paths are sign-in callbacks.
 */
#include "http/guards.hpp"

#include <gtest/gtest.h>

namespace quelvio::service::http {
namespace {

TEST(Guards, LoopbackListenAddresses) {
    for (const auto* host : {"127.0.0.1", "127.1.2.3", "::1", "[::1]", "localhost", "LOCALHOST"}) {
        EXPECT_TRUE(is_loopback_address(host)) << host;
    }
    for (const auto* host : {"0.0.0.0", "::", "192.168.0.2", "10.0.0.1", "example.com", "", "128.0.0.1"}) {
        EXPECT_FALSE(is_loopback_address(host)) << host;
    }
}

TEST(Guards, HostHeaderNames) {
    struct Case {
        const char* header;
        std::optional<std::string> name;
    };
    // Each malformed form (an empty name, an empty, non-numeric or too long port, or an unclosed
    // bracket or text after it) yields nullopt.
    const Case cases[] = {
        {"localhost", "localhost"},
        {"LocalHost:8080", "localhost"},
        {"127.0.0.1:1", "127.0.0.1"},
        {"[::1]:80", "[::1]"},
        {"[::1]", "[::1]"},
        {"Practice.Example.org", "practice.example.org"},
        {"", std::nullopt},
        {":80", std::nullopt},
        {"localhost:", std::nullopt},
        {"localhost:80x", std::nullopt},
        {"localhost:123456", std::nullopt},
        {"[::1", std::nullopt},
        {"[::1]x", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(host_header_name(c.header), c.name) << c.header;

    for (const auto* name : {"localhost", "127.0.0.1", "[::1]"}) EXPECT_TRUE(is_loopback_name(name)) << name;
    // Names are matched whole, so a loopback name followed by more labels, another 127 address or
    // an unbracketed IPv6 loopback all fail.
    for (const auto* name :
         {"127.0.0.1.evil.example", "localhost.evil.example", "127.0.0.2", "::1", "evil.example"}) {
        EXPECT_FALSE(is_loopback_name(name)) << name;
    }
}

TEST(Guards, AuthCallbackPaths) {
    for (const auto* path : {"/auth/apple/callback", "/auth/google/callback", "/auth/my-idp/callback"}) {
        EXPECT_TRUE(is_auth_callback(path)) << path;
    }
    // A callback path has exactly one non-empty segment between /auth/ and /callback, and no
    // trailing slash.
    for (const auto* path : {"/auth/callback", "/auth//callback", "/auth/a/b/callback", "/auth/apple/start",
                             "/chat", "/x/auth/apple/callback", "/auth/apple/callback/"}) {
        EXPECT_FALSE(is_auth_callback(path)) << path;
    }
}

}  // namespace
}  // namespace quelvio::service::http
