#include "synthesiser/text_pieces.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace quelvio::text {
namespace {

std::string joined(const std::vector<std::string_view>& pieces) {
    return std::accumulate(pieces.begin(), pieces.end(), std::string(),
                           [](std::string all, std::string_view piece) { return all += piece; });
}

std::size_t code_points(std::string_view text) {
    std::size_t count = 0;
    for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

TEST(TextPieces, SingleCodePoints) {
    EXPECT_EQ(single_code_point("\xc9\x99"), U'ə');
    EXPECT_FALSE(single_code_point("ab").has_value());
    EXPECT_FALSE(single_code_point("\xc9").has_value());
    EXPECT_FALSE(single_code_point("").has_value());
}

TEST(TextPieces, BlankMeansOnlyUnicodeWhiteSpace) {
    for (const char* blank : {"", "   ", "\t\n\r ", "\xc2\xa0", "\xe3\x80\x80", "\xe2\x80\xa8"}) {
        EXPECT_TRUE(is_blank(blank)) << blank;
    }
    for (const char* text : {" a ", "\xff", ".", "\xe2\x80\x8b"}) {  // U+200B is not white space
        EXPECT_FALSE(is_blank(text)) << text;
    }
}

TEST(TextPieces, AShortTextIsOnePieceAndALongOneIsCutAtTheBestPlace) {
    EXPECT_EQ(split_long("Hello there.", 100), std::vector<std::string_view>{"Hello there."});
    EXPECT_TRUE(split_long("", 10).empty());

    // The last sentence end in reach wins over later spaces.
    auto sentences = split_long("One two. Three four five six", 20);
    ASSERT_EQ(sentences.size(), 2u);
    EXPECT_EQ(sentences[0], "One two. ");
    // A closing quote after the stop still ends the sentence.
    EXPECT_EQ(split_long("He said \"go.\" Then more words", 20)[0], "He said \"go.\" ");
    // Else a line break, else a space, else a hard cut between code points.
    EXPECT_EQ(split_long("no stops here\nat all in it", 20)[0], "no stops here\n");
    EXPECT_EQ(split_long("no stops here at all in it", 20)[0], "no stops here at ");
    const std::string unbroken = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";  // five é
    EXPECT_EQ(split_long(unbroken, 2),
              (std::vector<std::string_view>{"\xc3\xa9\xc3\xa9", "\xc3\xa9\xc3\xa9", "\xc3\xa9"}));
}

TEST(TextPieces, PiecesGiveTheTextBackAndNeverExceedTheLimit) {
    std::string mixed;
    for (int i = 0; i < 300; ++i) {
        mixed += i % 7 == 0 ? "Sentence \xf0\x9f\x98\x82 ends. " : i % 5 == 0 ? "line\n" : "word\xc3\xa9 ";
    }
    for (std::size_t limit : {1u, 3u, 17u, 100u, 1000u}) {
        SCOPED_TRACE(limit);
        auto pieces = split_long(mixed, limit);
        EXPECT_EQ(joined(pieces), mixed);
        for (auto piece : pieces) {
            EXPECT_FALSE(piece.empty());
            EXPECT_LE(code_points(piece), limit);
        }
    }
}

TEST(TextPieces, SofteningTurnsSentenceEndsOrEveryStopIntoSemicolons) {
    const std::pair<const char*, const char*> sentence_ends[] = {
        {"Hi. There.", "Hi; There;"},
        {"It costs 3.5 euros.", "It costs 3.5 euros;"},
        {"He said \"no.\" Then left", "He said \"no;\" Then left"},
        {"Wait... what", "Wait;;; what"},
        {"e.g. this", "e.g; this"},
        {"Done.\n", "Done;\n"},
        {"No stop here", "No stop here"},
        {"Fine! Good? Yes.", "Fine! Good? Yes;"},
    };
    for (const auto& [in, out] : sentence_ends) EXPECT_EQ(soften_sentence_ends(in), out) << in;

    EXPECT_EQ(soften_all_stops("3.5 \xe3\x80\x82 e.g\xe2\x80\xa6"), "3;5 ; e;g;");
    EXPECT_EQ(soften_all_stops("caf\xc3\xa9 \xff!"), "caf\xc3\xa9 \xff!");  // other bytes untouched
}

}  // namespace
}  // namespace quelvio::text
