/*
 * Table test of find_span over each matching stage, exact, case and quote folding, and whitespace
 * joining, plus the cases that yield nothing.
 */
#include "core/span_match.hpp"

#include <gtest/gtest.h>

namespace quelvio::service {
namespace {

TEST(FindSpan, ReturnsThePieceOfTheTextThatTheSpanQuotes) {
    struct Case {
        const char* name;
        std::string text;
        std::string span;
        std::optional<std::string> expected;
    };
    // Expected values are bytes copied from the text, not the span: a lower-case Cyrillic span
    // gives the text's upper-case word, and a span with plain spaces gives the text's tab or
    // no-break space.
    const Case cases[] = {
        {"exact", "Yesterday I goed home", "goed", "goed"},
        {"exact with its own spaces", "he go there", " go ", " go "},
        {"case differs", "I visited paris last year", "Paris", "paris"},
        {"case differs outside ascii", "Un Café Olé", "café olé", "Café Olé"},
        {"cyrillic case", "Я ЛЮБЛЮ", "люблю", "ЛЮБЛЮ"},
        {"typographic apostrophe", "I don't know", "don\xE2\x80\x99t", "don't"},
        {"typographic quotes", "he said \"go\"", "\xE2\x80\x9Cgo\xE2\x80\x9D", "\"go\""},
        {"more spaces in the text", "I  have\tbeen there", "have been", "have\tbeen"},
        {"more spaces in the span", "I have been there", "have   been", "have been"},
        {"case and spaces together", "He Go  there", "go there", "Go  there"},
        {"span with blanks around", "he go\nthere", "  go there \n", "go\nthere"},
        {"no-break space in the text", "ten\xC2\xA0pounds please", "ten pounds", "ten\xC2\xA0pounds"},
        {"first occurrence wins", "a cat and a Cat", "CAT", "cat"},
        {"absent", "I went home", "gone", std::nullopt},
        {"spaces do not match nothing", "goodbye", "good bye", std::nullopt},
        {"longer than the text", "hi", "hi there", std::nullopt},
        {"empty", "some text", "", std::nullopt},
        {"blank", "some text", "  ", std::nullopt},
    };
    // optional compares equal when both are empty or both hold equal strings, so the nullopt cases
    // check that nothing was found.
    for (const auto& c : cases) EXPECT_EQ(find_span(c.text, c.span), c.expected) << c.name;
}

}  // namespace
}  // namespace quelvio::service
