#include "backend/openai/utf8.hpp"

#include <gtest/gtest.h>

namespace quelvio::service::openai {
namespace {

const std::string fffd = "\xEF\xBF\xBD";

TEST(Utf8, ValidTextPassesUnchangedAndEachBrokenSequenceBecomesOneReplacement) {
    const struct {
        std::string input;
        std::string expected;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9 \xE2\x98\x95 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x98\x95 \xF0\x9F\x98\x80"},
        {"a\x80"
         "b",
         "a" + fffd + "b"},                       // lone continuation byte
        {"a\xE2\x98", "a" + fffd},                // character cut at the end
        {"\xE2\x98x", fffd + "x"},                // cut in the middle
        {"\xC0\x80!", fffd + "!"},                // overlong NUL: C0 is never a lead
        {"\xE0\x80\xAF", fffd},                   // overlong '/'
        {"\xED\xA0\x80", fffd},                   // a UTF-16 surrogate
        {"\xF4\x90\x80\x80", fffd},               // above U+10FFFF
        {"\xF5\x80\xC3\xA9", fffd + "\xC3\xA9"},  // a good character right after
        {std::string("nul\0ok", 6), std::string("nul\0ok", 6)},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.input), c.expected) << c.input;
}

TEST(Utf8, PrefixNeverEndsInsideACharacter) {
    const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80z";  // 1 + 2 + 4 + 1 bytes
    const std::size_t expected[] = {0, 1, 1, 3, 3, 3, 3, 7, 8, 8};
    for (std::size_t max = 0; max < std::size(expected); ++max) {
        EXPECT_EQ(utf8_prefix(text, max).size(), expected[max]) << max;
    }
}

}  // namespace
}  // namespace quelvio::service::openai
