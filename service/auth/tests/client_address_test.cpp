/*
 * Checks two things. The first is how a client address becomes a key: client_key_of keeps an IPv4
 * address as it is and reduces an IPv6 address to its /64 prefix, after removing ports, brackets,
 * surrounding spaces and the IPv4-mapped prefix, and gives an empty key for anything that does not
 * parse. The second is that TrustedProxies reads a forwarded-for value only when the socket peer
 * is one of its configured addresses, and then only the last hop.
 */
#include "auth/client_address.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quelvio::service::auth {
namespace {

// The full eight-group form and the compressed '::1' form fall in the same /64, so both give the
// key '2001:db8:1:2::/64'.
TEST(ClientAddress, KeysAreIpv4AsItIsAndIpv6ByItsSlash64) {
    const struct {
        const char* address;
        const char* key;
    } cases[] = {
        {"203.0.113.7", "203.0.113.7"},
        {"::ffff:203.0.113.7", "203.0.113.7"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"[2001:db8:1:2::1]:443", "2001:db8:1:2::/64"},
        {" 198.51.100.1:5555 ", "198.51.100.1"},
        {"unknown", ""},
        {"", ""},
        {"1.2.3", ""},
    };
    // Streaming the address names the failing case in the test output.
    for (const auto& c : cases) EXPECT_EQ(client_key_of(c.address), c.key) << c.address;
}

TEST(ClientAddress, ForwardedForCountsOnlyFromATrustedPeerAndOnlyItsLastHop) {
    // One proxy of each family, so that both IPv4 and IPv6 matching are covered.
    const TrustedProxies proxies({"127.0.0.1", "2001:db8::10"});
    const struct {
        const char* peer;
        const char* forwarded_for;
        const char* key;
    } cases[] = {
        {"127.0.0.1", "198.51.100.9", "198.51.100.9"},
        // Earlier entries are whatever the client chose to send.
        {"127.0.0.1", "10.9.9.9, 198.51.100.9", "198.51.100.9"},
        {"2001:db8::10", "2001:db8:5:6::7", "2001:db8:5:6::/64"},
        {"::ffff:127.0.0.1", "198.51.100.9", "198.51.100.9"},
        {"127.0.0.1", "", "127.0.0.1"},
        {"127.0.0.1", "198.51.100.9, unknown", "127.0.0.1"},
        {"127.0.0.2", "198.51.100.9", "127.0.0.2"},
        {"203.0.113.5", "127.0.0.1", "203.0.113.5"},
    };
    // An empty forwarded value, or a last hop that is not an address ('unknown'), falls back to
    // the peer and never to an earlier hop. A peer not in the set keeps its own key whatever it
    // forwards.
    for (const auto& c : cases)
        EXPECT_EQ(proxies.client_key(c.peer, c.forwarded_for), c.key) << c.peer << " / " << c.forwarded_for;
    // A default-constructed set trusts no peer, so the header is never read.
    EXPECT_EQ(TrustedProxies().client_key("127.0.0.1", "198.51.100.9"), "127.0.0.1") << "no proxy trusted";

    // Exactly the proxies' own addresses, whatever form the socket gives them in.
    for (const char* peer : {"127.0.0.1", "::ffff:127.0.0.1", "2001:db8::10", "2001:DB8:0::10"})
        EXPECT_TRUE(proxies.trusts(peer)) << peer;
    // Matching is by parsed address: neighbouring addresses do not match, and a name like
    // 'localhost' does not match either.
    for (const char* peer : {"127.0.0.2", "2001:db8::11", "", "localhost"})
        EXPECT_FALSE(proxies.trusts(peer)) << peer;
}

TEST(ClientAddress, TrustedProxiesMustBeAddresses) {
    // Names, CIDR ranges, ports, bracketed forms and empty strings all throw, so a proxy list can
    // hold bare addresses only.
    for (const char* bad : {"proxy.example.com", "10.0.0.0/8", "10.0.0.1:80", "[::1]", ""}) {
        EXPECT_THROW(TrustedProxies({bad}), std::runtime_error) << bad;
    }
}

}  // namespace
}  // namespace quelvio::service::auth
