#include "core/text.hpp"

#include <gtest/gtest.h>

namespace quelvio::service {
namespace {

TEST(RepairUtf8, ReplacesOnlyIllFormedSequences) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"ascii", "plain text", "plain text"},
        {"two, three and four bytes", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
         "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a real replacement character stays", "a" + fffd, "a" + fffd},
        {"lone continuation byte", "a\x80z", "a" + fffd + "z"},
        {"sequence cut at the end", "ab\xE2\x82", "ab" + fffd + fffd},
        {"sequence cut by ascii",
         "\xE2\x82"
         "z",
         fffd + fffd + "z"},
        {"overlong slash", "\xC0\xAF", fffd + fffd},
        {"overlong three bytes", "\xE0\x80\xAF", fffd + fffd + fffd},
        {"surrogate half", "\xED\xA0\x80", fffd + fffd + fffd},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"invalid lead bytes", "\xFE\xFF", fffd + fffd},
    };
    for (const auto& c : cases) EXPECT_EQ(repair_utf8(c.input), c.expected) << c.name;
}

TEST(ShortenUtf8, CutsAtCharacterBoundaries) {
    EXPECT_EQ(shorten_utf8("short", 10), "short");
    EXPECT_EQ(shorten_utf8("exactly10!", 10), "exactly10!");
    // "é" is two bytes: a cut after one of them would leave half a character.
    EXPECT_EQ(shorten_utf8("abcd\xC3\xA9"
                           "fgh",
                           5),
              "abcd…");
    EXPECT_EQ(shorten_utf8("abc def ghi", 8), "abc def…");
}

TEST(Trim, RemovesAsciiWhitespaceOnBothEnds) {
    EXPECT_EQ(trim(" \t\r\n text  here \n"), "text  here");
    EXPECT_EQ(trim(" \n\t "), "");
    EXPECT_EQ(trim(""), "");
}

}  // namespace
}  // namespace quelvio::service
