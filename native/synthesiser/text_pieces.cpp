#include "synthesiser/text_pieces.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "common/utf8.hpp"

namespace quelvio::text {

namespace {

using utf8::decode;
using utf8::is_white_space;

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
