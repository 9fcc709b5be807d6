#pragma once
#include <string>
#include <string_view>

namespace quelvio::service::openai {

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD, so that the JSON parser
// (which refuses such bytes outright) still reads the rest of what an upstream sent.
std::string valid_utf8(std::string_view text);

// The longest prefix of `text` of at most `max_bytes` that ends on a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace quelvio::service::openai
