#include "recogniser/segment_text.hpp"

#include <cstdint>
#include <optional>

#include "common/utf8.hpp"

namespace quelvio {

namespace {

using utf8::decode;
using utf8::is_white_space;

// Length in bytes of the white space at the start of `text`.
std::size_t leading_white_space(std::string_view text) {
    std::size_t at = 0;
    while (auto decoded = decode(text.substr(at))) {
        if (!is_white_space(decoded->code_point)) break;
        at += decoded->length;
    }
    return at;
}

// Start of the white space that ends `text` (its size when there is none).
std::size_t trailing_white_space_start(std::string_view text) {
    std::size_t end = 0;
    std::size_t at = 0;
    while (auto decoded = decode(text.substr(at))) {
        at += decoded->length;
        if (!is_white_space(decoded->code_point)) end = at;
    }
    return end;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    text.remove_prefix(leading_white_space(text));
    return text.substr(0, trailing_white_space_start(text));
}

std::string join_segments(std::span<const std::string> segments) {
    std::string joined;
    for (const auto& segment : segments) {
        joined += trim_white_space(segment);
        joined += ' ';
    }
    return std::string(trim_white_space(joined));
}

}  // namespace quelvio
