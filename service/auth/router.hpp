#pragma once
// The /auth/* routes of one mode: a method and a pattern of the whole path each, tried in
// the order they were added (the first match answers), a HEAD answered as a GET.
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "message/http_message.hpp"

namespace quelvio::service::auth {

// `groups` holds what the pattern's parentheses caught ([1] the first).
using RouteHandler = std::function<void(const HttpRequest&, const std::smatch& groups, HttpResponse&)>;

class Router {
public:
    void get(const std::string& pattern, RouteHandler handler);
    void post(const std::string& pattern, RouteHandler handler);
    // Whether a route answered.
    bool route(const HttpRequest& request, HttpResponse& response) const;

private:
    struct Route {
        std::string method;
        std::regex pattern;
        RouteHandler handler;
    };
    std::vector<Route> m_routes;
};

}  // namespace quelvio::service::auth
