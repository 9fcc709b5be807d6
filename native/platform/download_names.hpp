#pragma once
// Which downloads the web view may save and under what name: decided here without
// any toolkit, so every backend applies the same rule and it can be tested alone.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quelvio::platform {

// The suggested file name reduced to a plain name inside the download folder: only
// its last path part, without control characters or the leading dots that would
// hide the file. "download" when nothing is left.
std::string safe_download_name(std::string_view suggested);

// The first of "name.ext", "name (1).ext", "name (2).ext", … for which `taken` is
// false; a name without an extension is numbered at its end. `name` must already be
// safe. Empty after `max_tries` taken names, so a stuck check cannot loop forever.
std::optional<std::string> first_free_name(const std::string& name,
                                           const std::function<bool(const std::string&)>& taken,
                                           int max_tries = 10000);

// A download is saved only when the page asking for it is the application's own and
// the data is the page's own: a blob or page URL of the application's origin, or a
// data URL. `app_origin` is "scheme://host".
bool download_allowed(std::string_view download_uri, std::string_view page_uri, std::string_view app_origin);

}  // namespace quelvio::platform
