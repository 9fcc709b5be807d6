#include "core/text.hpp"

#include <gtest/gtest.h>

namespace quelvio::service {
namespace {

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
