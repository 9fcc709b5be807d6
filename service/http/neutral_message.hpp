#pragma once
// The library's request as the neutral one the sign-in handles, and the sign-in's answer
// written back into the library's.
#include <httplib.h>

#include "message/http_message.hpp"

namespace quelvio::service::http {

HttpRequest neutral_request(const httplib::Request& request);
void write_response(const HttpResponse& answer, httplib::Response& response);

}  // namespace quelvio::service::http
