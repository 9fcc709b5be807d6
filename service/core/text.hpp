#pragma once
// Small text helpers for what came from outside: a request or a model (UTF-8 itself:
// common/utf8.hpp).
#include <cstddef>
#include <string>
#include <string_view>

namespace quelvio::service {

// Without surrounding ASCII whitespace.
std::string_view trim(std::string_view text);

// At most `max_bytes` of `text`, cut at a character boundary; "…" marks a cut.
std::string shorten_utf8(std::string_view text, std::size_t max_bytes);

}  // namespace quelvio::service
