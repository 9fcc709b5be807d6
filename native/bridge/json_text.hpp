#pragma once
// Small JSON writers for command results (large float arrays must be fast).

#include <span>
#include <string>
#include <string_view>

#include "command.hpp"

namespace quelvio::json {

// A JSON string literal. Bytes that are not well-formed UTF-8 become U+FFFD, so the
// result is valid JSON whatever the input.
std::string quote(std::string_view text);
// [0.1,-0.25,...] with the shortest digits that read back as the same float; NaN and
// infinities, which JSON cannot carry, are written as null.
std::string float_array(std::span<const float> v);

// What the page receives for a call: {"ok":<json>} or {"error":"<text>"}.
std::string envelope(const Reply& reply);

}  // namespace quelvio::json

namespace quelvio {
using json::envelope;
}  // namespace quelvio
