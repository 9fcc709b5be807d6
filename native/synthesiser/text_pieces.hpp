#pragma once
// Text handling around the synthesis library: single code points, white space, and the two
// ways of reshaping a text that the chunk guard (chunk_guard.hpp) may need.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelvio::text {

// The one code point `text` consists of, if it is exactly one well-formed code point.
std::optional<char32_t> single_code_point(std::string_view text);

// Whether nothing but Unicode white space (the White_Space property) is left; bytes
// that are not UTF-8 count as text.
bool is_blank(std::string_view text);

// Cuts a text into consecutive pieces of at most `max_code_points` code points each, at
// the last sentence end that fits, else the last line break, else the last white space,
// else after the last whole code point. The pieces joined give the text back.
std::vector<std::string_view> split_long(std::string_view text, std::size_t max_code_points);

// Every full stop that ends a sentence (followed, after any closing quotes or brackets
// and further stops, by white space or the end) becomes a semicolon, so that no
// sentence of the text ends in a full stop.
std::string soften_sentence_ends(std::string_view text);

// Every character the phonemizer may read as a full stop becomes a semicolon, wherever
// it stands ("3.5" too).
std::string soften_all_stops(std::string_view text);

}  // namespace quelvio::text
