#pragma once
// Small JSON writers for command results (large float arrays must be fast).

#include <span>
#include <string>
#include <string_view>

namespace quelvio::json {

std::string quote(std::string_view text);           // a JSON string literal, escaped
std::string float_array(std::span<const float> v);  // [0.1,-0.25,...] with shortest round-trip digits

}  // namespace quelvio::json
