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

}  // namespace
}  // namespace quelvio
