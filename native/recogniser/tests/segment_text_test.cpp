#include "recogniser/segment_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelvio {
namespace {

TEST(JoinSegments, TrimsEachSegmentAndJoinsWithOneSpace) {
    struct Case {
        std::vector<std::string> segments;
        std::string joined;
    };
    const Case cases[] = {
        {{}, ""},
        {{" Hello world."}, "Hello world."},
        {{" Hello", " world.  "}, "Hello world."},
        {{"\tone\n", "two \r\n", "  three"}, "one two three"},
        // An empty or blank segment between two others leaves two spaces.
        {{" a", "", "b "}, "a  b"},
        {{"a", "   ", "b"}, "a  b"},
        {{"", "  ", ""}, ""},
        // Unicode white space: no-break space, ideographic space, line separator.
        {{"\u00a0Bonjour\u3000", "\u2028le monde\u00a0"}, "Bonjour le monde"},
        // Non-space characters at the ends stay, including non-ASCII letters.
        {{" ¿Qué?", "Ünïcode "}, "¿Qué? Ünïcode"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(join_segments(c.segments), c.joined) << "segments: " << testing::PrintToString(c.segments);
    }
}

TEST(Utf8, AcceptsWellFormedAndRejectsIllFormedText) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"plain", true},
        {"h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c \xf0\x9f\x8e\xa4", true},
        {"\xff", false},
        {"abc\x80", false},           // a continuation byte with no lead
        {"\xc0\xaf", false},          // overlong "/"
        {"\xed\xa0\x80", false},      // a surrogate
        {"\xe2\x82", false},          // cut inside a sequence
        {"\xf4\x90\x80\x80", false},  // past U+10FFFF
        {"\xf0\x9f\x8e\xa4\xf0\x9f", false},
    };
    for (const auto& [text, valid] : cases) {
        EXPECT_EQ(is_valid_utf8(text), valid) << testing::PrintToString(text);
    }
}

}  // namespace
}  // namespace quelvio
