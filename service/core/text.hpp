#pragma once
// Small text helpers for UTF-8 that came from outside: a request or a model.
#include <cstddef>
#include <string>
#include <string_view>

namespace quelvio::service {

// Without surrounding ASCII whitespace.
std::string_view trim(std::string_view text);

// Each ill-formed UTF-8 sequence replaced by U+FFFD, so JSON parsers and writers accept it.
std::string repair_utf8(std::string_view text);

// At most `max_bytes` of `text`, cut at a character boundary; "…" marks a cut.
std::string shorten_utf8(std::string_view text, std::size_t max_bytes);

// One code point decoded from `text` at `at` (which must be < text.size()); an ill-formed
// byte decodes as U+FFFD of length one.
struct DecodedChar {
    char32_t code_point;
    std::size_t length;
};
DecodedChar decode_utf8(std::string_view text, std::size_t at);

}  // namespace quelvio::service
