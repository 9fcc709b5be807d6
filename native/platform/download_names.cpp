#include "download_names.hpp"

#include "navigation.hpp"

namespace quelvio::platform {

std::string safe_download_name(std::string_view suggested) {
    std::string clean;
    for (char c : suggested) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) continue;
        clean.push_back(c);
    }
    // A backslash separates folders on other systems; a name using it is a path too.
    if (auto cut = clean.find_last_of("/\\"); cut != std::string::npos) clean.erase(0, cut + 1);
    auto start = clean.find_first_not_of(". ");
    clean.erase(0, start == std::string::npos ? clean.size() : start);
    auto end = clean.find_last_not_of(' ');
    clean.erase(end == std::string::npos ? 0 : end + 1);
    return clean.empty() ? "download" : clean;
}

std::optional<std::string> first_free_name(const std::string& name,
                                           const std::function<bool(const std::string&)>& taken,
                                           int max_tries) {
    // An extension is a last ".word"; "v1.2 talk" has none and is numbered at its end.
    auto dot = name.rfind('.');
    if (dot == 0 || dot == std::string::npos || name.find(' ', dot) != std::string::npos) dot = name.size();
    std::string stem = name.substr(0, dot);
    std::string extension = name.substr(dot);
    for (int n = 0; n < max_tries; ++n) {
        std::string candidate = n == 0 ? name : stem + " (" + std::to_string(n) + ")" + extension;
        if (!taken(candidate)) return candidate;
    }
    return std::nullopt;
}

bool download_allowed(std::string_view download_uri, std::string_view page_uri, std::string_view app_origin) {
    std::string app = uri_origin(app_origin);
    if (app.empty() || uri_origin(page_uri) != app) return false;
    return uri_origin(download_uri) == app || uri_scheme(download_uri) == "data";
}

}  // namespace quelvio::platform
