#pragma once
// Who a request comes from, for the sign-in limits: the peer's address, or, when the peer
// is a reverse proxy the operator trusts, the last hop that proxy wrote into
// X-Forwarded-For. Addresses become keys: IPv4 as it is, IPv6 by its /64 (one home or
// host usually has a whole /64), an IPv4-mapped IPv6 address as the IPv4 one.
#include <string>
#include <string_view>
#include <vector>

namespace quelvio::service::auth {

// The key of an address, or empty when the text is not an IP address.
std::string client_key_of(std::string_view address);

class TrustedProxies {
public:
    TrustedProxies() = default;
    // Addresses (IPv4 or IPv6, no ranges); throws std::runtime_error naming one that is not.
    explicit TrustedProxies(const std::vector<std::string>& addresses);

    bool empty() const { return m_addresses.empty(); }
    // Whether `peer` (an address as the socket names it) is one of the proxies.
    bool trusts(std::string_view peer) const;

    // `forwarded_for` is the last X-Forwarded-For header's value (empty when there is none).
    // It counts only when the peer is trusted and its last entry is an address.
    std::string client_key(std::string_view peer, std::string_view forwarded_for) const;

private:
    std::vector<std::string> m_addresses;  // 16-byte binary forms (IPv4 mapped)
};

}  // namespace quelvio::service::auth
