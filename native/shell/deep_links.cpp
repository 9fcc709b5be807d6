#include "deep_links.hpp"

#include <algorithm>
#include <cctype>

#include "bridge/json_text.hpp"

namespace quelvio {

std::vector<std::string> keep_scheme(const std::vector<std::string>& uris, std::string_view scheme) {
    std::vector<std::string> kept;
    for (const auto& uri : uris) {
        if (uri.size() <= scheme.size() || uri[scheme.size()] != ':') continue;
        bool same = std::equal(scheme.begin(), scheme.end(), uri.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        });
        if (same) kept.push_back(uri);
    }
    return kept;
}

std::string json_string_array(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        out += json::quote(items[i]);
    }
    out += ']';
    return out;
}

std::optional<std::string> DeepLinks::receive(const std::vector<std::string>& uris) {
    std::vector<std::string> links = keep_scheme(uris, m_scheme);
    if (links.empty()) return std::nullopt;
    std::string json = json_string_array(links);
    std::lock_guard lock(m_mutex);
    m_current = std::move(links);
    return json;
}

std::optional<std::vector<std::string>> DeepLinks::current() const {
    std::lock_guard lock(m_mutex);
    return m_current;
}

}  // namespace quelvio
