/*
 * Wraps libcurl's URL API: parse hands a string to a fresh CURLU handle and keeps it only when
 * libcurl accepts it, and the accessors read single parts back as owned strings. url_host builds
 * on parse to give a lowercased host, or nothing.
 */
#include "auth/parsed_url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

namespace quelvio::service::auth {

void ParsedUrl::Free::operator()(Curl_URL* handle) const { curl_url_cleanup(handle); }

std::optional<ParsedUrl> ParsedUrl::parse(std::string_view url) {
    // libcurl reads C strings: a NUL would hide whatever follows it.
    if (url.find('\0') != std::string_view::npos) return std::nullopt;
    ParsedUrl parsed(curl_url());
    // CURLU_NON_SUPPORT_SCHEME lets through schemes libcurl cannot fetch; a null handle from
    // curl_url() also gives nothing.
    if (!parsed.m_handle || curl_url_set(parsed.m_handle.get(), CURLUPART_URL, std::string(url).c_str(),
                                         CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::nullopt;
    }
    return parsed;
}

std::optional<std::string> ParsedUrl::part(int which) const {
    char* text = nullptr;
    // A part the URL lacks makes curl_url_get fail, so absence shows as nullopt rather than "";
    // the text is copied before curl_free releases it.
    if (curl_url_get(m_handle.get(), static_cast<CURLUPart>(which), &text, 0) != CURLUE_OK)
        return std::nullopt;
    std::string copy = text ? text : "";
    curl_free(text);
    return copy;
}

std::string ParsedUrl::scheme() const { return part(CURLUPART_SCHEME).value_or(""); }

std::string ParsedUrl::host() const { return part(CURLUPART_HOST).value_or(""); }

bool ParsedUrl::has_user_information() const {
    return part(CURLUPART_USER).has_value() || part(CURLUPART_PASSWORD).has_value();
}

std::optional<std::string> url_host(std::string_view url) {
    const auto parsed = ParsedUrl::parse(url);
    if (!parsed) return std::nullopt;
    std::string host = parsed->host();
    if (host.empty()) return std::nullopt;
    std::ranges::transform(host, host.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return host;
}

}  // namespace quelvio::service::auth
