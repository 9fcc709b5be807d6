/*
 * Parses a content-range value: it trims blanks, requires the "bytes " unit, then splits at the
 * first '-' and the first '/' into first, last and whole. Each part must be a full run of decimal
 * digits that fits 64 bits, and a "*" total leaves whole at 0.
 */
#include "download/content_range.hpp"

#include <charconv>

namespace quelvio {

namespace {

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A whole run of decimal digits, nothing else.
std::optional<std::uint64_t> number(std::string_view text) {
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A value too big for 64 bits, or trailing characters as in "12a", gives nothing.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view value) {
    value = trimmed(value);
    constexpr std::string_view unit = "bytes ";
    if (!value.starts_with(unit)) return std::nullopt;
    value.remove_prefix(unit.size());
    const auto dash = value.find('-');
    const auto slash = value.find('/');
    // slash before dash means the dash lies in the total, as in "bytes 5/10-2", which is refused.
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
        return std::nullopt;
    auto first = number(value.substr(0, dash));
    auto last = number(value.substr(dash + 1, slash - dash - 1));
    if (!first || !last || *last < *first) return std::nullopt;
    ContentRange range{*first, *last, 0};
    const std::string_view whole = value.substr(slash + 1);
    if (whole != "*") {
        auto length = number(whole);
        // last must stay below whole: "bytes 0-9/10" passes, "bytes 0-10/10" does not.
        if (!length || *last >= *length) return std::nullopt;
        range.whole = *length;
    }
    return range;
}

}  // namespace quelvio
