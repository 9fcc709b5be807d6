#include "url_policy.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace quelvio {
namespace {

struct UrlHandleFree {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleFree>;

struct CurlTextFree {
    void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlTextFree>;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && lowered(text.substr(0, prefix.size())) == prefix;
}

// One part of a parsed URL; empty when it has none.
std::string part_of(CURLU* handle, CURLUPart part) {
    char* raw = nullptr;
    if (curl_url_get(handle, part, &raw, 0) != CURLUE_OK) return {};
    const CurlText owned(raw);
    return raw ? std::string(raw) : std::string();
}

// The scheme (lower case) of a URL of the form "scheme://host…" as libcurl reads it (any
// scheme); nullopt when it is not of that form or has no host.
std::optional<std::string> scheme_with_host(std::string_view url) {
    // libcurl reads C strings: a NUL would hide whatever follows it.
    if (url.find('\0') != std::string_view::npos) return std::nullopt;
    const UrlHandle handle(curl_url());
    if (!handle) return std::nullopt;
    if (curl_url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) !=
        CURLUE_OK)
        return std::nullopt;
    std::string scheme = part_of(handle.get(), CURLUPART_SCHEME);
    if (scheme.empty() || part_of(handle.get(), CURLUPART_HOST).empty()) return std::nullopt;
    // libcurl also takes a scheme that starts with a digit, and one or three slashes
    // after it; RFC 3986 has a letter first, and an authority follows exactly two.
    const char first = scheme.front();
    if (first < 'a' || first > 'z') return std::nullopt;
    const std::string_view after = url.substr(scheme.size() + 1);
    if (!after.starts_with("//") || after.starts_with("///")) return std::nullopt;
    return scheme;
}

}  // namespace

bool is_allowed_external_url(std::string_view url) {
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f) return false;
    }
    // mailto and tel have no authority: their scheme and something after it suffice.
    for (const std::string_view opaque : {"mailto:", "tel:"})
        if (starts_with_ignoring_case(url, opaque)) return url.size() > opaque.size();
    const auto scheme = scheme_with_host(url);
    return scheme && (*scheme == "http" || *scheme == "https");
}

}  // namespace quelvio
