/*
 * Implements the lookups and setters of HttpRequest and HttpResponse over plain vectors of
 * name/value pairs. Header lookup ignores case and takes the last match. Parameter lookup is exact
 * and takes the first match. The response setters only store what they are given.
 */
#include "message/http_message.hpp"

#include <algorithm>
#include <cctype>

namespace quelvio::service {

namespace {

// Equal only when the lengths match and each byte matches after tolower, taken through unsigned
// char so bytes above 127 stay valid for tolower.
bool same_name(std::string_view a, std::string_view b) {
    return std::ranges::equal(
        a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

std::string HttpRequest::last_header(std::string_view name) const {
    // Searching from the back makes a repeated header yield its latest value: two "X-A" fields "1"
    // then "2" give "2".
    const auto found = std::ranges::find_if(headers.rbegin(), headers.rend(),
                                            [&](const auto& field) { return same_name(field.first, name); });
    return found == headers.rend() ? std::string() : found->second;
}

bool HttpRequest::has_param(std::string_view name) const {
    return std::ranges::any_of(params, [&](const auto& field) { return field.first == name; });
}

std::string HttpRequest::param(std::string_view name) const {
    const auto found = std::ranges::find_if(params, [&](const auto& field) { return field.first == name; });
    return found == params.end() ? std::string() : found->second;
}

void HttpResponse::set_header(std::string name, std::string value) {
    // Appends without looking for an earlier field of that name, so repeated names are all kept.
    headers.emplace_back(std::move(name), std::move(value));
}

void HttpResponse::set_content(std::string text, std::string type) {
    body = std::move(text);
    content_type = std::move(type);
}

}  // namespace quelvio::service
