#include "url_policy.hpp"

#include "app_identity.hpp"

#include <algorithm>

namespace quelvio {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

// The scheme before the first ':' if it is a syntactically valid one
// (a letter, then letters, digits, '+', '-' or '.'); empty otherwise.
std::string_view scheme_of(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(url[0])) return {};
    for (std::size_t i = 1; i < colon; ++i) {
        const char c = url[i];
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return {};
    }
    return url.substr(0, colon);
}

struct Authority {
    std::string_view host;  // with its brackets for an IPv6 literal
    std::string_view port;  // without the ':'
};

// The authority after "scheme://", without user information; an empty host when there
// is none or it is malformed.
Authority authority_of(std::string_view after_scheme) {
    if (after_scheme.substr(0, 2) != "//") return {};
    std::string_view authority = after_scheme.substr(2);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    Authority result;
    std::size_t host_end;
    if (!authority.empty() && authority[0] == '[') {
        host_end = authority.find(']');
        if (host_end == std::string_view::npos) return {};
        ++host_end;
    } else {
        host_end = authority.find(':');
        if (host_end == std::string_view::npos) host_end = authority.size();
    }
    result.host = authority.substr(0, host_end);
    std::string_view rest = authority.substr(host_end);
    if (!rest.empty()) {
        if (rest[0] != ':') return {};
        result.port = rest.substr(1);
        if (!std::all_of(result.port.begin(), result.port.end(), is_digit)) return {};
    }
    return result;
}

}  // namespace

bool is_allowed_external_url(std::string_view url) {
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f) return false;
    }
    const std::string_view scheme = scheme_of(url);
    if (scheme.empty()) return false;
    const std::string name = lowered(scheme);
    const std::string_view rest = url.substr(scheme.size() + 1);
    if (name == "http" || name == "https") return !authority_of(rest).host.empty();
    if (name == "mailto" || name == "tel") return !rest.empty();
    return false;
}

std::string origin_of(std::string_view url) {
    const std::string_view scheme = scheme_of(url);
    if (scheme.empty()) return {};
    const Authority authority = authority_of(url.substr(scheme.size() + 1));
    if (authority.host.empty()) return {};
    std::string origin = lowered(scheme) + "://" + lowered(authority.host);
    if (!authority.port.empty()) origin += ":" + std::string(authority.port);
    return origin;
}

bool is_app_origin_url(std::string_view url) { return origin_of(url) == kAppOrigin; }

}  // namespace quelvio
