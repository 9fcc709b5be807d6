// The one UTF-8 library of the application and the service: what is well-formed, the two
// ways of repairing, cuts at character boundaries, pieces joined into characters.

#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace quelvio::utf8 {
namespace {

const std::string fffd(replacement);

TEST(Utf8, AcceptsWellFormedAndRejectsIllFormedText) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"plain", true},
        {"h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c \xf0\x9f\x8e\xa4", true},
        {"\xF4\x8F\xBF\xBF", true},  // the highest code point
        {"\xff", false},
        {"abc\x80", false},           // a continuation byte with no lead
        {"\xc0\xaf", false},          // overlong "/"
        {"\xe0\x80\xaf", false},      // overlong "/" in three bytes
        {"\xed\xa0\x80", false},      // a surrogate
        {"\xe2\x82", false},          // cut inside a sequence
        {"\xf4\x90\x80\x80", false},  // past U+10FFFF
        {"\xf0\x9f\x8e\xa4\xf0\x9f", false},
    };
    for (const auto& [text, valid] : cases)
        EXPECT_EQ(is_valid(text), valid) << ::testing::PrintToString(text);
}

TEST(Utf8, DecodesCodePointsAndReadsABadByteAsOneReplacement) {
    EXPECT_EQ(decode("\xc9\x99")->code_point, U'ə');
    EXPECT_EQ(decode("\xF0\x9F\x98\x80!")->code_point, U'\U0001F600');
    EXPECT_EQ(decode("\xF0\x9F\x98\x80!")->length, 4u);
    EXPECT_FALSE(decode("").has_value());
    EXPECT_FALSE(decode("\xc9").has_value());
    const Decoded bad = decode_or_replacement("a\xFFz", 1);
    EXPECT_EQ(bad.code_point, U'\uFFFD');
    EXPECT_EQ(bad.length, 1u);
    std::string out;
    for (char32_t c : {U'a', U'é', U'€', U'\U0001F600'}) append(out, c);
    EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST(Utf8, RepairReplacesEachByteThatStartsNoCharacter) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"ascii", "plain text", "plain text"},
        {"two, three and four bytes", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
         "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a real replacement character stays", "a" + fffd, "a" + fffd},
        {"lone continuation byte", "a\x80z", "a" + fffd + "z"},
        {"invalid byte",
         "a\xff"
         "b",
         "a" + fffd + "b"},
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
    for (const auto& c : cases) EXPECT_EQ(repair(c.input), c.expected) << c.name;
}

TEST(Utf8, RepairBySequenceMakesEachBrokenSequenceOneReplacement) {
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
    for (const auto& c : cases) EXPECT_EQ(repair(c.input, Repair::each_sequence), c.expected) << c.input;
}

TEST(Utf8, PrefixNeverEndsInsideACharacter) {
    const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80z";  // 1 + 2 + 4 + 1 bytes
    const std::size_t expected[] = {0, 1, 1, 3, 3, 3, 3, 7, 8, 8};
    for (std::size_t max = 0; max < std::size(expected); ++max) {
        EXPECT_EQ(prefix(text, max).size(), expected[max]) << max;
    }
}

std::string assemble(const std::vector<std::string>& pieces, std::vector<std::string>* outputs = nullptr) {
    Assembler assembler;
    std::string all;
    for (const auto& piece : pieces) {
        const std::string out = assembler.push(piece);
        if (outputs) outputs->push_back(out);
        all += out;
    }
    return all + assembler.finish();
}

TEST(Utf8Assembler, HoldsBackASplitCharacterUntilItCompletes) {
    std::vector<std::string> outputs;
    EXPECT_EQ(assemble({"caf\xC3", "\xA9 \xF0\x9F", "\x98", "\x80!"}, &outputs),
              "caf\xC3\xA9 \xF0\x9F\x98\x80!");
    EXPECT_EQ(outputs, (std::vector<std::string>{"caf", "\xC3\xA9 ", "", "\xF0\x9F\x98\x80!"}));
}

TEST(Utf8Assembler, ReplacesEachBrokenSequenceOnce) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"stray continuation",
         {"a\x80"
          "b"},
         "a" + fffd + "b"},
        {"never a lead byte", {"\xC0\xC1\xF5\xFF"}, fffd + fffd + fffd + fffd},
        {"cut by ASCII", {"\xE2\x82", "A"}, fffd + "A"},
        {"cut by a new lead", {"\xE2\x82\xC3\xA9"}, fffd + "\xC3\xA9"},
        {"overlong three-byte", {"\xE0\x80\x80"}, fffd + fffd + fffd},
        {"surrogate", {"\xED\xA0\x80"}, fffd + fffd + fffd},
        {"above U+10FFFF", {"\xF4\x90\x80\x80"}, fffd + fffd + fffd + fffd},
        {"highest code point", {"\xF4\x8F\xBF\xBF"}, "\xF4\x8F\xBF\xBF"},
        {"incomplete at the end", {"ok\xF0\x9F\x98"}, "ok" + fffd},
        {"empty pieces", {"", "x", ""}, "x"},
    };
    for (const auto& c : cases) EXPECT_EQ(assemble(c.pieces), c.expected) << c.name;
}

// Whatever the split, a valid text comes out unchanged and no output ends inside a
// character.
TEST(Utf8Assembler, AnySplitOfValidTextGivesTheTextInWholeCharacters) {
    const std::string text = "Ça va? Привет, 你好 \xF0\x9F\x98\x80 ok";
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::string> pieces;
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t n = std::min<std::size_t>(text.size() - at, random() % 4);
            pieces.push_back(text.substr(at, n));
            at += n;
        }
        std::vector<std::string> outputs;
        ASSERT_EQ(assemble(pieces, &outputs), text);
        std::size_t at = 0;
        for (const auto& out : outputs) {
            at += out.size();
            ASSERT_TRUE(at == text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80)
                << "an output ends inside a character at byte " << at;
        }
    }
}

}  // namespace
}  // namespace quelvio::utf8
