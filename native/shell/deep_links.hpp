#pragma once
// The links of the application's own scheme that the system handed over most recently.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelvio {

// The URIs among `uris` whose scheme is `scheme` (in any case), in their order.
std::vector<std::string> keep_scheme(const std::vector<std::string>& uris, std::string_view scheme);

// A JSON array of strings.
std::string json_string_array(const std::vector<std::string>& items);

class DeepLinks {
public:
    explicit DeepLinks(std::string scheme) : m_scheme(std::move(scheme)) {}

    // One opening by the system. Links of other kinds (a file named on the command
    // line) are dropped; when any link of the scheme remains, the list replaces the
    // current links and its JSON text is returned for the page's subscribers.
    std::optional<std::string> receive(const std::vector<std::string>& uris);

    // The links of the most recent opening, or none before the first.
    std::optional<std::vector<std::string>> current() const;

private:
    std::string m_scheme;
    mutable std::mutex m_mutex;
    std::optional<std::vector<std::string>> m_current;
};

}  // namespace quelvio
