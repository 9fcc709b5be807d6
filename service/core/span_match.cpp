/*
 * Locates a model's quoted span inside the learner's text by trying three ever looser comparisons,
 * and copies the matched bytes out of the text. Each text is first turned into a list of compared
 * units, each a folded code point or a merged whitespace run, and each unit remembers its byte
 * range, so a match on keys maps straight back to a substring. The helpers keep no state;
 * find_span calls search once without and once with whitespace joining.
 */
#include "core/span_match.hpp"

#include <vector>

#include "common/utf8.hpp"
#include "core/text.hpp"

namespace quelvio::service {

namespace {

// One character of a text as compared, with where it came from.
struct Unit {
    // The compared form: the folded code point, or U' ' for a joined whitespace run.
    char32_t key;
    // Byte offsets in the source text, end exclusive; for a joined run the end grows to cover
    // every whitespace character in it.
    std::size_t begin;
    std::size_t end;
};

bool is_space(char32_t cp) {
    return cp == ' ' || (cp >= '\t' && cp <= '\r') || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Simple lower-casing for the scripts learners and models write most (Latin, Greek,
// Cyrillic), and one form for each kind of quotation mark.
char32_t fold(char32_t cp) {
    if (cp >= 'A' && cp <= 'Z') return cp + 0x20;
    if (cp < 0x80) return cp;
    // Example: 0xC9 becomes 0xE9, while 0xD7, inside the block, is kept as it is.
    if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) return cp + 0x20;
    if (cp == 0x178) return 0xFF;
    // In these blocks the upper case sits at an even code point with its lower case right after,
    // so setting the low bit folds both to the odd one: 0x100 and 0x101 both give 0x101.
    if ((cp >= 0x100 && cp <= 0x137) || (cp >= 0x14A && cp <= 0x177)) return cp | 1;
    // Here the pairing is shifted by one, odd being upper, so odd code points step up one and even
    // ones stay: 0x139 gives 0x13A.
    if ((cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E)) return (cp & 1) ? cp + 1 : cp;
    if (cp >= 0x391 && cp <= 0x3A9 && cp != 0x3A2) return cp + 0x20;
    if (cp >= 0x410 && cp <= 0x42F) return cp + 0x20;
    if (cp >= 0x400 && cp <= 0x40F) return cp + 0x50;
    // Quote variants collapse to the ASCII apostrophe or double quote, so a span with typographic
    // quotes matches a text typed with straight ones, and the other way round.
    if (cp == 0x2018 || cp == 0x2019 || cp == 0x201B || cp == 0x2032 || cp == 0x2BC) return '\'';
    if (cp == 0x201C || cp == 0x201D || cp == 0x201F || cp == 0x2033) return '"';
    return cp;
}

// Bad bytes are read as replacement code points, so invalid UTF-8 still gives units and the offset
// always advances by the decoded length.
std::vector<Unit> units(std::string_view text, bool join_spaces) {
    std::vector<Unit> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto decoded = utf8::decode_or_replacement(text, at);
        const std::size_t end = at + decoded.length;
        // Whitespace skips fold and is joined only in this mode; otherwise a tab stays a tab and
        // must meet a tab.
        if (join_spaces && is_space(decoded.code_point)) {
            // A run extends the previous space unit instead of adding one, so two spaces and a tab
            // make a single unit, and any run equals any other.
            if (!out.empty() && out.back().key == U' ') {
                out.back().end = end;
            } else {
                out.push_back({U' ', at, end});
            }
        } else {
            out.push_back({fold(decoded.code_point), at, end});
        }
        at = end;
    }
    return out;
}

// A plain scan comparing keys at each start position, where the first match wins. The result is
// cut from text between the first matched unit's begin and the last one's end, so it keeps the
// text's own case, quotes and spacing: text "He Go  there" with span "go there" gives "Go  there".
std::optional<std::string> search(std::string_view text, std::string_view span, bool join_spaces) {
    const auto haystack = units(text, join_spaces);
    const auto needle = units(span, join_spaces);
    // An empty needle has no last unit to read, and a needle with more units than the text cannot
    // match.
    if (needle.empty() || needle.size() > haystack.size()) return std::nullopt;
    for (std::size_t start = 0; start + needle.size() <= haystack.size(); ++start) {
        std::size_t i = 0;
        while (i < needle.size() && haystack[start + i].key == needle[i].key) ++i;
        if (i == needle.size()) {
            const std::size_t begin = haystack[start].begin;
            return std::string(text.substr(begin, haystack[start + i - 1].end - begin));
        }
    }
    return std::nullopt;
}

// The second loop records the end after each non-space code point, so trailing whitespace is left
// out; an all-blank text gives an empty view.
std::string_view trim_unicode_spaces(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto decoded = utf8::decode_or_replacement(text, begin);
        if (!is_space(decoded.code_point)) break;
        begin += decoded.length;
    }
    std::size_t end = begin;
    for (std::size_t at = begin; at < text.size();) {
        const auto decoded = utf8::decode_or_replacement(text, at);
        at += decoded.length;
        if (!is_space(decoded.code_point)) end = at;
    }
    return text.substr(begin, end - begin);
}

}  // namespace

// An exact occurrence anywhere beats an earlier folded one: text "cat Cat" with span "Cat" gives
// "Cat".
std::optional<std::string> find_span(std::string_view text, std::string_view span) {
    if (span.empty()) return std::nullopt;
    if (text.find(span) != std::string_view::npos) {
        // Blank spans point at nothing the learner could fix.
        if (trim_unicode_spaces(span).empty()) return std::nullopt;
        return std::string(span);
    }
    // The untrimmed span is tried without joining first, so a span carrying its own spaces can
    // still match them one for one.
    if (auto found = search(text, span, /*join_spaces=*/false)) return found;
    // Only the last try trims: "  go there" plus a newline, against "he go" newline "there", fails
    // both earlier tries, then "go there" matches with the text's newline as one space unit.
    const auto trimmed = trim_unicode_spaces(span);
    if (trimmed.empty()) return std::nullopt;
    return search(text, trimmed, /*join_spaces=*/true);
}

}  // namespace quelvio::service
