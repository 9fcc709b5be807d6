#pragma once
// Which URLs leave the application: the page may hand web, mail and telephone links
// to the system's default handlers, and nothing else.

#include <string>
#include <string_view>

namespace quelvio {

// True only for http:, https:, mailto: and tel: URLs (scheme in any case). http and
// https need "//" and a host, and libcurl's URL parser must read them (a port is a number
// up to 65535); mailto and tel need something after the colon. Empty
// and relative texts, every other scheme, and any control character or space anywhere
// (a URL handed on must already be percent-encoded) are refused.
bool is_allowed_external_url(std::string_view url);

}  // namespace quelvio
