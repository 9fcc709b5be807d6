#include "navigation.hpp"

#include <algorithm>
#include <cctype>

namespace quelvio::platform {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool is_scheme_char(char c, bool first) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) return true;
    return !first && (std::isdigit(u) || c == '+' || c == '-' || c == '.');
}

}  // namespace

std::string uri_scheme(std::string_view uri) {
    auto colon = uri.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    for (std::size_t i = 0; i < colon; ++i)
        if (!is_scheme_char(uri[i], i == 0)) return {};
    return lower(uri.substr(0, colon));
}

std::string uri_origin(std::string_view uri) {
    std::string scheme = uri_scheme(uri);
    if (scheme.empty()) return {};
    std::string_view rest = uri.substr(scheme.size() + 1);
    if (scheme == "blob") return uri_origin(rest);
    if (rest.substr(0, 2) != "//") return {};
    rest.remove_prefix(2);
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    // user:password@ never belongs to an origin.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.empty()) return {};
    return scheme + "://" + lower(authority);
}

Navigation judge_navigation(std::string_view uri, std::string_view app_origin, bool user_gesture,
                            bool automation) {
    if (uri_origin(uri) == lower(app_origin)) return Navigation::load;
    std::string scheme = uri_scheme(uri);
    if ((scheme == "http" || scheme == "https") && user_gesture) return Navigation::open_externally;
    if (automation && uri == "about:blank") return Navigation::load;
    return Navigation::refuse;
}

}  // namespace quelvio::platform
