/*
 * Builds percent-encoded query strings and form bodies, and decides whether a URL may carry a
 * secret. url_encode feeds form_encode, which with_query appends to a URL. is_https_or_loopback
 * checks the scheme as written, then takes the host and user information from ParsedUrl.
 */
#include "auth/url.hpp"

#include <arpa/inet.h>

#include <cctype>

#include "auth/parsed_url.hpp"

namespace quelvio::service::auth {

std::string url_encode(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // The byte goes to isalnum as unsigned char. Every other byte, including each byte of a
        // multibyte UTF-8 character, becomes upper-case %XX, and a space becomes %20, not '+'.
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0x0f];
        }
    }
    return out;
}

std::string form_encode(const QueryParams& params) {
    std::string out;
    for (const auto& [name, value] : params) {
        if (!out.empty()) out += '&';
        out += url_encode(name) + "=" + url_encode(value);
    }
    return out;
}

std::string with_query(std::string_view url, const QueryParams& params) {
    std::string out(url);
    if (params.empty()) return out;
    char joiner = url.find('?') == std::string_view::npos ? '?' : '&';
    // A URL that already ends in "?" or "&" gets no second joiner; for example "/cb?" plus a=1
    // gives "/cb?a=1", while "/cb?x=2" gives "/cb?x=2&a=1".
    if (url.ends_with('?') || url.ends_with('&')) return out + form_encode(params);
    return out + joiner + form_encode(params);
}

bool is_https_or_loopback(std::string_view url) {
    // The scheme as written, in lower case and with its two slashes: nothing libcurl would
    // also take ("HTTPS:", "https:/host").
    const bool https = url.starts_with("https://");
    if (!https && !url.starts_with("http://")) return false;
    const auto parsed = ParsedUrl::parse(url);
    if (!parsed) return false;
    const std::string host = parsed->host();
    if (host.empty()) return false;
    // Any https URL with a host passes, and the checks below apply only to plain http.
    if (https) return true;
    // Plain http with user information is refused even when the host is this machine.
    if (parsed->has_user_information()) return false;
    if (host == "localhost" || host == "[::1]") return true;
    // A name such as 127.example.com is anywhere; only the address literal is this machine.
    in_addr address{};
    return inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

}  // namespace quelvio::service::auth
