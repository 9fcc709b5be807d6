/*
 * Trims ASCII whitespace and shortens UTF-8 text to a byte budget without splitting a character,
 * taking each character's length from the UTF-8 decoder.
 */
#include "core/text.hpp"

#include "common/utf8.hpp"

namespace quelvio::service {

std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

std::string shorten_utf8(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    std::size_t end = 0;
    while (end < text.size()) {
        const auto length = utf8::decode_or_replacement(text, end).length;
        // For "abcd\xC3\xA9fgh" with 5 bytes, end reaches 4, then "é" needs 2 bytes (6 > 5) and
        // the loop stops; the "…" comes on top of the kept bytes.
        if (end + length > max_bytes) break;
        end += length;
    }
    return std::string(trim(text.substr(0, end))) + "…";
}

}  // namespace quelvio::service
