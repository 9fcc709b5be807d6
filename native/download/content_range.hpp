#pragma once
// The `content-range` header of a 206 answer: which bytes of the whole body it carries.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quelvio {

struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;   // inclusive
    std::uint64_t whole = 0;  // the complete body's length; 0 when the server gave "*"
};

// "bytes 600-999/1000" -> {600, 999, 1000}; "bytes 0-9/*" -> {0, 9, 0}. Nothing for any
// other shape, for a range that ends before it starts, or one that ends past the whole.
std::optional<ContentRange> parse_content_range(std::string_view value);

}  // namespace quelvio
