#pragma once
// Answers of the /auth/* routes: JSON for the application, small pages for the browser.
#include <functional>
#include <string>
#include <string_view>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace quelvio::service::auth {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

void reply_json(httplib::Response& response, int status, const std::string& json_text);
// {"error":code,"reason":reason}
void reply_error(httplib::Response& response, int status, std::string_view code, std::string_view reason);
// A page that says what went wrong in the browser window the sign-in ran in.
void reply_page(httplib::Response& response, int status, std::string_view title, std::string_view text);

std::string html_escape(std::string_view text);
// Outside text (a provider's error code) made fit for one log line: printable ASCII, short.
std::string loggable(std::string_view text);

// Nothing thrown inside `handler` leaves it: the client gets a 500 and the log the reason.
Handler guarded(Handler handler);

}  // namespace quelvio::service::auth
