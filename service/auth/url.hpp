#pragma once
// Just enough URL handling for redirects and form bodies.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelvio::service::auth {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// Percent-encodes everything but the unreserved characters (RFC 3986).
std::string url_encode(std::string_view text);
// name=value&… with both sides encoded: a query string or an x-www-form-urlencoded body.
std::string form_encode(const QueryParams& params);
// Adds the parameters to a URL that may already carry a query.
std::string with_query(std::string_view url, const QueryParams& params);

// https, or http to this machine: the only places a secret may be sent to or through. The
// URL as libcurl reads it (ParsedUrl), which is how it will be reached.
bool is_https_or_loopback(std::string_view url);

}  // namespace quelvio::service::auth
