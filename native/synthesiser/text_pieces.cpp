#include "synthesiser/text_pieces.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace quelvio::text {

namespace {

struct Decoded {
    char32_t code_point;
    std::size_t length;
};

// The code point at the start of `bytes`, or nothing when they are not well-formed UTF-8
// there (overlong forms, surrogates and values past U+10FFFF included).
std::optional<Decoded> decode(std::string_view bytes) {
    if (bytes.empty()) return std::nullopt;
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    if (b0 < 0x80) return Decoded{b0, 1};
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if ((b0 & 0xE0) == 0xC0) {
        length = 2, value = b0 & 0x1F, minimum = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3, value = b0 & 0x0F, minimum = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4, value = b0 & 0x07, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    if (bytes.size() < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        value = value << 6 | (b & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    return Decoded{value, length};
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Characters that may stand between a full stop and the white space after a sentence.
bool is_closing(char32_t c) {
    return c == U'.' || c == U')' || c == U']' || c == U'}' || c == U'"' || c == U'\'' || c == U'”' ||
           c == U'’' || c == U'»';
}

// Characters a phonemizer may take for a full stop.
constexpr std::array<char32_t, 12> full_stops = {U'.', U'。', U'．', U'｡',  U'।', U'॥',
                                                 U'۔', U'։',  U'።',  U'﹒', U'․', U'…'};

// The text as code points with their byte offsets; a byte that does not decode stands
// for itself (it is passed on unchanged).
struct CodePoint {
    char32_t value;
    std::size_t offset;
    std::size_t length;
};

std::vector<CodePoint> code_points(std::string_view text) {
    std::vector<CodePoint> points;
    std::size_t at = 0;
    while (at < text.size()) {
        auto decoded = decode(text.substr(at));
        const std::size_t length = decoded ? decoded->length : 1;
        points.push_back({decoded ? decoded->code_point : 0xFFFD, at, length});
        at += length;
    }
    return points;
}

enum class Cut { none, hard, space, line, sentence };

// How good a place the point just after `points[i]` is for a cut.
Cut cut_after(const std::vector<CodePoint>& points, std::size_t i) {
    const char32_t c = points[i].value;
    if (c == U'\n') return Cut::line;
    if (!is_white_space(c)) return Cut::none;
    std::size_t j = i;
    while (j > 0 && is_closing(points[j - 1].value) && points[j - 1].value != U'.') --j;
    if (j > 0) {
        const char32_t before = points[j - 1].value;
        if (before == U'.' || before == U'!' || before == U'?') return Cut::sentence;
    }
    return Cut::space;
}

std::string replace_at(std::string_view text, const std::vector<CodePoint>& points,
                       const std::vector<bool>& replace) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (replace[i]) {
            out.push_back(';');
        } else {
            out.append(text.substr(points[i].offset, points[i].length));
        }
    }
    return out;
}

}  // namespace

std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (auto decoded = decode(bytes.substr(at))) {
            out.append(bytes.substr(at, decoded->length));
            at += decoded->length;
        } else {
            out.append("\xEF\xBF\xBD");
            ++at;
        }
    }
    return out;
}

std::optional<char32_t> single_code_point(std::string_view text) {
    auto decoded = decode(text);
    if (!decoded || decoded->length != text.size()) return std::nullopt;
    return decoded->code_point;
}

bool is_blank(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        auto decoded = decode(text.substr(at));
        if (!decoded || !is_white_space(decoded->code_point)) return false;
        at += decoded->length;
    }
    return true;
}

std::vector<std::string_view> split_long(std::string_view text, std::size_t max_code_points) {
    const auto points = code_points(text);
    std::vector<std::string_view> pieces;
    if (max_code_points == 0) max_code_points = 1;
    std::size_t start = 0;
    while (points.size() - start > max_code_points) {
        const std::size_t window_end = start + max_code_points;  // first point not in the window
        std::size_t best_end = window_end;
        Cut best = Cut::hard;
        for (std::size_t i = start; i < window_end; ++i) {
            const Cut here = cut_after(points, i);
            if (here != Cut::none && here >= best) {
                best = here;
                best_end = i + 1;
            }
        }
        const std::size_t from = points[start].offset;
        const std::size_t to = points[best_end].offset;
        pieces.push_back(text.substr(from, to - from));
        start = best_end;
    }
    if (start < points.size()) pieces.push_back(text.substr(points[start].offset));
    return pieces;
}

std::string soften_sentence_ends(std::string_view text) {
    const auto points = code_points(text);
    std::vector<bool> replace(points.size(), false);
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (points[i].value != U'.') continue;
        std::size_t j = i + 1;
        while (j < points.size() && is_closing(points[j].value)) ++j;
        replace[i] = j == points.size() || is_white_space(points[j].value);
    }
    return replace_at(text, points, replace);
}

std::string soften_all_stops(std::string_view text) {
    const auto points = code_points(text);
    std::vector<bool> replace(points.size(), false);
    for (std::size_t i = 0; i < points.size(); ++i) {
        replace[i] = std::find(full_stops.begin(), full_stops.end(), points[i].value) != full_stops.end();
    }
    return replace_at(text, points, replace);
}

}  // namespace quelvio::text
