#pragma once
// A URL as libcurl's URL API reads it (any scheme), behind an owned handle.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct Curl_URL;  // libcurl's CURLU

namespace quelvio::service::auth {

class ParsedUrl {
public:
    // Nothing when libcurl cannot read it as an absolute URL.
    static std::optional<ParsedUrl> parse(std::string_view url);

    std::string scheme() const;  // lower case
    // With its brackets for an IPv6 literal; "" when there is none.
    std::string host() const;
    // Whether the URL names a user (or a password) before its host, even an empty one.
    bool has_user_information() const;

private:
    struct Free {
        void operator()(Curl_URL* handle) const;
    };
    explicit ParsedUrl(Curl_URL* handle) : m_handle(handle) {}
    std::optional<std::string> part(int which) const;

    std::unique_ptr<Curl_URL, Free> m_handle;
};

// The host of a URL in lower case (an IPv6 literal in brackets); nothing when it has none.
std::optional<std::string> url_host(std::string_view url);

}  // namespace quelvio::service::auth
