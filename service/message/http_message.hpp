#pragma once
// A request and its answer as the sign-in sees them, without the HTTP library: the HTTP
// side fills an HttpRequest from what it read and writes out the HttpResponse.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelvio::service {

using HttpFields = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;  // "GET", "HEAD", "POST", …
    std::string path;    // percent-decoded, without the query
    HttpFields headers;  // in the order they came
    HttpFields params;   // decoded: the query's, then those of a form body
    std::string body;
    std::string client_address;  // the peer's IP address as the socket names it

    // The value of the last header of that name (compared without case), or "".
    std::string last_header(std::string_view name) const;
    bool has_param(std::string_view name) const;
    // The first value of that name, or "".
    std::string param(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    HttpFields headers;
    std::string body;
    std::string content_type;  // empty: no Content-Type is sent

    void set_header(std::string name, std::string value);
    void set_content(std::string text, std::string type);
};

}  // namespace quelvio::service
