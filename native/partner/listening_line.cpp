/*
 * Checks the line the service prints when it listens, and rebuilds the loopback base URL from the
 * port alone.
 */
#include "partner/listening_line.hpp"

#include <charconv>

namespace quelvio {

std::optional<std::string> parse_listening_line(std::string_view line) {
    constexpr std::string_view prefix = "listening http://127.0.0.1:";
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t'))
        line.remove_suffix(1);
    if (!line.starts_with(prefix)) return std::nullopt;
    const std::string_view digits = line.substr(prefix.size());
    if (digits.empty() || digits.size() > 5 || digits.front() == '0') return std::nullopt;
    unsigned port = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (error != std::errc() || end != digits.data() + digits.size() || port > 65535) return std::nullopt;
    return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace quelvio
