/*
 * Turns address text into keys for per-client limits and decides which peers count as trusted
 * proxies. parse brings each accepted form to one 16-byte binary, with IPv4 mapped into IPv6.
 * key_of prints that binary as IPv4 text or as an IPv6 /64 prefix. TrustedProxies keeps its
 * addresses in the same binary form and compares peers byte for byte. client_key reads the last
 * X-Forwarded-For entry only when the peer is trusted.
 */
#include "auth/client_address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace quelvio::service::auth {

namespace {

using Binary = std::array<unsigned char, 16>;

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

bool is_mapped_ipv4(const Binary& bytes) {
    static constexpr unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(bytes.data(), prefix, sizeof prefix) == 0;
}

// IPv4 as an IPv4-mapped IPv6 address, so both kinds compare in one form. Takes bare
// addresses, "[v6]" and the forms with a port some proxies write ("1.2.3.4:5", "[v6]:5").
std::optional<Binary> parse(std::string_view text) {
    text = trimmed(text);
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        text = text.substr(1, close - 1);
    } else if (std::ranges::count(text, ':') == 1) {
        text = text.substr(0, text.find(':'));
    }
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    const std::string zeroed(text);
    Binary bytes{};
    in_addr v4{};
    if (inet_pton(AF_INET, zeroed.c_str(), &v4) == 1) {
        bytes[10] = bytes[11] = 0xff;
        std::memcpy(bytes.data() + 12, &v4, 4);
        return bytes;
    }
    if (inet_pton(AF_INET6, zeroed.c_str(), bytes.data()) == 1) return bytes;
    return std::nullopt;
}

std::string key_of(const Binary& bytes) {
    char text[INET6_ADDRSTRLEN] = {};
    if (is_mapped_ipv4(bytes)) {
        inet_ntop(AF_INET, bytes.data() + 12, text, sizeof text);
        return text;
    }
    // Only the first eight bytes are kept. "2001:db8:1:2:3:4:5:6" keys as "2001:db8:1:2::/64", so
    // every address in one /64 shares a limit.
    Binary prefix{};
    std::memcpy(prefix.data(), bytes.data(), 8);
    inet_ntop(AF_INET6, prefix.data(), text, sizeof text);
    return std::string(text) + "/64";
}

}  // namespace

std::string client_key_of(std::string_view address) {
    const auto bytes = parse(address);
    return bytes ? key_of(*bytes) : std::string();
}

TrustedProxies::TrustedProxies(const std::vector<std::string>& addresses) {
    for (const auto& address : addresses) {
        const auto bytes = parse(address);
        // The bracketed and host:port forms that parse accepts are refused here, so each
        // configured proxy is one plain address.
        if (!bytes || trimmed(address).find_first_of("[]") != std::string_view::npos ||
            (std::ranges::count(address, ':') == 1)) {
            throw std::runtime_error("--trusted-proxy " + address + " is not an IP address");
        }
        m_addresses.emplace_back(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    }
}

bool TrustedProxies::trusts(std::string_view peer) const {
    const auto peer_bytes = parse(peer);
    if (!peer_bytes) return false;
    const std::string peer_binary(reinterpret_cast<const char*>(peer_bytes->data()), peer_bytes->size());
    return std::ranges::find(m_addresses, peer_binary) != m_addresses.end();
}

std::string TrustedProxies::client_key(std::string_view peer, std::string_view forwarded_for) const {
    const auto peer_bytes = parse(peer);
    // A peer that does not parse is keyed by its raw text, so it still has a limit of its own.
    if (!peer_bytes) return std::string(peer);
    if (!forwarded_for.empty() && trusts(peer)) {
        // Only the text after the last comma is tried. If that text does not parse, the key falls
        // back to the peer's own.
        const auto comma = forwarded_for.rfind(',');
        const auto last = comma == std::string_view::npos ? forwarded_for : forwarded_for.substr(comma + 1);
        if (const auto hop = parse(last)) return key_of(*hop);
    }
    return key_of(*peer_bytes);
}

}  // namespace quelvio::service::auth
