/*
 * Dispatches a request to the first registered route whose method and whole-path regex match, and
 * passes the capture groups to that route's handler.
 */
#include "auth/router.hpp"

namespace quelvio::service::auth {

void Router::get(const std::string& pattern, RouteHandler handler) {
    m_routes.push_back({"GET", std::regex(pattern), std::move(handler)});
}

void Router::post(const std::string& pattern, RouteHandler handler) {
    m_routes.push_back({"POST", std::regex(pattern), std::move(handler)});
}

bool Router::route(const HttpRequest& request, HttpResponse& response) const {
    // HEAD is matched against GET routes.
    const std::string_view method = request.method == "HEAD" ? std::string_view("GET") : request.method;
    for (const Route& candidate : m_routes) {
        std::smatch groups;
        // regex_match needs the entire path to match; a route matching only part of the path is
        // skipped.
        if (candidate.method != method || !std::regex_match(request.path, groups, candidate.pattern))
            continue;
        candidate.handler(request, groups, response);
        return true;
    }
    return false;
}

}  // namespace quelvio::service::auth
