#include "recogniser/segment_text.hpp"

#include <cstdint>
#include <optional>

namespace quelvio {

namespace {

struct Decoded {
    char32_t code_point;
    std::size_t length;
};

// Decodes one UTF-8 sequence at the start of `text`; nothing for an ill-formed one
// (overlong forms, surrogates and values past U+10FFFF included).
std::optional<Decoded> decode(std::string_view text) {
    if (text.empty()) return std::nullopt;
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(0);
    if (lead < 0x80) return Decoded{lead, 1};

    std::size_t length;
    char32_t value;
    char32_t minimum;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    if (text.size() < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
        value = (value << 6) | (byte(i) & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    return Decoded{value, length};
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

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

bool is_valid_utf8(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        auto decoded = decode(text.substr(at));
        if (!decoded) return false;
        at += decoded->length;
    }
    return true;
}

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
