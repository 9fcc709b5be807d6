#pragma once
// Which pages the web view may show: decided here without any toolkit, so every
// backend applies the same rule and it can be tested without a window.

#include <string>
#include <string_view>

namespace quelvio::platform {

// The lower-case scheme of `uri` ("https" for "HTTPS://x"), or empty when it has none.
std::string uri_scheme(std::string_view uri);

// "scheme://host[:port]" with scheme and host in lower case, or empty when `uri` has
// no authority or is no well-formed URI (read by GLib's URI parser: a broken percent
// escape anywhere makes it none). The host is percent-decoded and an international one
// in its ASCII form, the port a plain number; user information is dropped. A blob URL
// has the origin of the URL inside it.
std::string uri_origin(std::string_view uri);

enum class Navigation {
    load,             // a page of the application's own origin
    open_externally,  // a web link the user followed: hand it to the default browser
    refuse,
};

// `app_origin` is "scheme://host". Only the application's own pages load, in the
// main frame and in subframes alike; http(s) links followed by the user go to the
// default browser; about:blank is allowed only while a WebDriver session drives the
// view (it opens sessions on it).
Navigation judge_navigation(std::string_view uri, std::string_view app_origin, bool user_gesture,
                            bool automation);

}  // namespace quelvio::platform
