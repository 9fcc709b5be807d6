/*
 * Copies the library's request fields into the neutral HttpRequest, and writes an HttpResponse's
 * status, headers and body back into the library's response.
 */
#include "http/neutral_message.hpp"

namespace quelvio::service::http {

HttpRequest neutral_request(const httplib::Request& request) {
    HttpRequest neutral;
    neutral.method = request.method;
    neutral.path = request.path;
    neutral.headers.assign(request.headers.begin(), request.headers.end());
    neutral.params.assign(request.params.begin(), request.params.end());
    neutral.body = request.body;
    neutral.client_address = request.remote_addr;
    return neutral;
}

void write_response(const HttpResponse& answer, httplib::Response& response) {
    response.status = answer.status;
    for (const auto& [name, value] : answer.headers) response.set_header(name, value);
    // With a content type, set_content stores the body and that type together; without one, only
    // the body is copied, and the headers set above stand as they are.
    if (!answer.content_type.empty()) {
        response.set_content(answer.body, answer.content_type);
    } else {
        response.body = answer.body;
    }
}

}  // namespace quelvio::service::http
