/*
 * String checks that decide who may reach the service: whether a listen host is loopback, the
 * lower-cased name in a Host header, whether a name is one of the loopback names, and whether a
 * path is a sign-in callback.
 */
#include "http/guards.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace quelvio::service::http {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool is_port(std::string_view text) {
    // One to five ASCII digits; only the length and the characters are checked.
    return !text.empty() && text.size() <= 5 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

bool is_loopback_address(std::string_view listen_host) {
    std::string host = lower(listen_host);
    if (host == "localhost") return true;
    // inet_pton takes no brackets, so "[::1]" is tested as "::1".
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    in_addr v4{};
    // s_addr is in network order; after ntohl the top byte is the first octet, so any 127.x.y.z
    // counts.
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

std::optional<std::string> host_header_name(std::string_view host) {
    std::string_view name = host;
    std::string_view port;
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // "[::1]:8080" gives the name "[::1]" with its brackets and the port ":8080"; text after
        // ']' must be empty or a colon and digits.
        name = host.substr(0, close + 1);
        port = host.substr(close + 1);
    } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        port = host.substr(colon);
    }
    if (name.empty()) return std::nullopt;
    if (!port.empty() && !(port.front() == ':' && is_port(port.substr(1)))) return std::nullopt;
    return lower(name);
}

bool is_loopback_name(std::string_view name) {
    // An exact match; names from host_header_name are already lower-cased.
    return name == "localhost" || name == "127.0.0.1" || name == "[::1]";
}

bool is_auth_callback(std::string_view path) {
    constexpr std::string_view prefix = "/auth/";
    constexpr std::string_view suffix = "/callback";
    if (path.size() <= prefix.size() + suffix.size()) return false;
    if (!path.starts_with(prefix) || !path.ends_with(suffix)) return false;
    // "/auth/x/callback" gives the provider "x"; the length check above rules out an empty one,
    // and a '/' inside fails the character test.
    const auto provider = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    return !provider.empty() && std::all_of(provider.begin(), provider.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '_';
    });
}

}  // namespace quelvio::service::http
