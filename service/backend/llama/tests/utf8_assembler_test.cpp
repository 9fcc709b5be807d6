/*
 * Tests Utf8Assembler by pushing byte pieces and checking the joined output and what each push
 * returns. Incomplete characters must be held back, each broken sequence must become U+FFFD once
 * per maximal subpart, and random splits of valid text must round-trip.
 */
#include "backend/llama/utf8_assembler.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace quelvio::service {
namespace {

const std::string fffd = "\xEF\xBF\xBD";

// Joins every push result plus finish; when outputs is given, each push's own return is recorded
// so a test can see where the held-back bytes came out.
std::string assemble(const std::vector<std::string>& pieces, std::vector<std::string>* outputs = nullptr) {
    Utf8Assembler assembler;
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
    // After "\xF0\x9F" two of four bytes are held; "\x98" still leaves one missing, so that push
    // returns an empty string and the emoji appears only with "\x80".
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
    // The case name goes into the failure message so a failing case can be told apart.
    for (const auto& c : cases) EXPECT_EQ(assemble(c.pieces), c.expected) << c.name;
}

// Whatever the split, a valid text comes out unchanged and no output ends inside a
// character.
TEST(Utf8Assembler, AnySplitOfValidTextGivesTheTextInWholeCharacters) {
    const std::string text = "Ça va? Привет, 你好 \xF0\x9F\x98\x80 ok";
    // A fixed seed makes the 200 splits the same on every run.
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::string> pieces;
        for (std::size_t at = 0; at < text.size();) {
            // random() % 4 can give 0, so empty pushes are exercised too; the min stops the last
            // piece running past the end.
            const std::size_t n = std::min<std::size_t>(text.size() - at, random() % 4);
            pieces.push_back(text.substr(at, n));
            at += n;
        }
        std::vector<std::string> outputs;
        ASSERT_EQ(assemble(pieces, &outputs), text);
        std::size_t at = 0;
        for (const auto& out : outputs) {
            at += out.size();
            // A byte of the form 10xxxxxx is a continuation byte, so if the next unread byte is
            // one, the output so far stopped inside a character.
            ASSERT_TRUE(at == text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80)
                << "an output ends inside a character at byte " << at;
        }
    }
}

}  // namespace
}  // namespace quelvio::service
