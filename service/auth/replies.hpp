#pragma once
// Answers of the /auth/* routes: JSON for the application, small pages for the browser.
#include <string>
#include <string_view>

#include "message/http_message.hpp"

namespace quelvio::service::auth {

void reply_json(HttpResponse& response, int status, const std::string& json_text);
// {"error":code,"reason":reason}
void reply_error(HttpResponse& response, int status, std::string_view code, std::string_view reason);
// A page that says what went wrong in the browser window the sign-in ran in.
void reply_page(HttpResponse& response, int status, std::string_view title, std::string_view text);

std::string html_escape(std::string_view text);
// Outside text (a provider's error code) made fit for one log line: printable ASCII, short.
std::string loggable(std::string_view text);

}  // namespace quelvio::service::auth
