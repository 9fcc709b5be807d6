#include "navigation.hpp"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

namespace quelvio::platform {

namespace {

struct UriUnref {
    void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using UriPtr = std::unique_ptr<GUri, UriUnref>;

struct GFree {
    void operator()(char* text) const { g_free(text); }
};
using GText = std::unique_ptr<char, GFree>;

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

std::string uri_scheme(std::string_view uri) {
    // Not g_uri_peek_scheme: it keeps every scheme it has seen for the life of the process.
    const GText scheme(g_uri_parse_scheme(std::string(uri).c_str()));
    return scheme ? lower(scheme.get()) : "";
}

std::string uri_origin(std::string_view uri) {
    // GLib reads C strings: a NUL would hide whatever follows it.
    if (uri.find('\0') != std::string_view::npos) return {};
    const std::string scheme = uri_scheme(uri);
    if (scheme.empty()) return {};
    if (scheme == "blob") return uri_origin(uri.substr(scheme.size() + 1));
    // Only the authority makes the origin: the path, query and fragment are cut off before
    // parsing, so a stray '%' in a query (which GLib refuses) leaves the origin as it is.
    const std::string_view rest = uri.substr(scheme.size() + 1);
    if (!rest.starts_with("//")) return {};
    const std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
    const std::string head = scheme + "://" + std::string(authority) + "/";
    const UriPtr parsed(g_uri_parse(head.c_str(), G_URI_FLAGS_NONE, nullptr));
    if (!parsed) return {};
    const char* host = g_uri_get_host(parsed.get());
    if (!host || !*host) return {};
    std::string origin = scheme + "://";
    // An IPv6 literal comes without its brackets.
    origin += std::strchr(host, ':') ? "[" + lower(host) + "]" : lower(host);
    if (const int port = g_uri_get_port(parsed.get()); port >= 0) origin += ":" + std::to_string(port);
    return origin;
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
