// The chunk guard against the real library, on a tiny model whose chunks hold at most 20
// tokens, so that a short sentence reaches the limit.

#include "synthesiser/chunk_guard.hpp"

#include <gtest/gtest.h>

#include <string>

#include "synthesiser/engine.hpp"
#include "tiny_kokoro.hpp"

namespace quelvio {
namespace {

namespace fs = std::filesystem;

// 18 one-letter words and a full stop: with the tiny model's phonemes the stop falls on
// the last place of a 20-token chunk.
const std::string kAtTheLimit = "a a a a a a a a a a a a a a a a a a.";

std::string words(int count, const std::string& end) {
    std::string text;
    for (int i = 0; i < count; ++i) text += i == 0 ? "a" : " a";
    return text + end;
}

std::unique_ptr<ChunkGuard> make_guard(const fs::path& folder) {
    auto shape = check_voice_model(folder);
    if (!std::holds_alternative<VoiceModelShape>(shape)) {
        ADD_FAILURE() << std::get<std::string>(shape);
        return nullptr;
    }
    auto guard = ChunkGuard::create(folder, std::get<VoiceModelShape>(shape));
    if (!std::holds_alternative<std::unique_ptr<ChunkGuard>>(guard)) {
        ADD_FAILURE() << std::get<std::string>(guard);
        return nullptr;
    }
    return std::move(std::get<std::unique_ptr<ChunkGuard>>(guard));
}

// What the library alone does with the text.
void generate_unguarded(const fs::path& folder, const std::string& text) {
    EngineConfiguration configuration(folder);
    EngineHandle engine(SherpaOnnxCreateOfflineTts(&configuration.get()));
    GeneratedAudioHandle audio(SherpaOnnxOfflineTtsGenerate(engine.get(), text.c_str(), 1, 1.0f));
    std::exit(audio && audio->n > 0 ? 0 : 1);
}

TEST(ChunkGuardDeathTest, TheFixtureReallyEndsTheUnguardedLibrary) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path folder = testing::short_chunk_kokoro().folder;
    EXPECT_EXIT(generate_unguarded(folder, kAtTheLimit), ::testing::ExitedWithCode(255),
                "Bad things happened");
    // One word fewer or more and the library copes: the danger is exactly at the limit.
    EXPECT_EXIT(generate_unguarded(folder, words(17, ".")), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(generate_unguarded(folder, words(19, ".")), ::testing::ExitedWithCode(0), "");
}

// The library's cut, replayed with a limit of 6: a chunk takes 5 tokens (its opening
// boundary token counted) before it is cut, and a full stop (9) with its added space (1)
// overflows only when it comes where exactly one more token would fit.
TEST(ChunkGuard, OnlyAFullStopJustBeforeTheCutOverflowsAChunk) {
    constexpr std::int64_t stop = 9, space = 1;
    const std::pair<std::vector<std::int64_t>, bool> cases[] = {
        {{}, false},
        {{5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5}, false},        // no stop: any length is cut safely
        {{5, 5, 5, 5, stop, space}, true},                 // the stop lands on the last place
        {{5, 5, 5, stop, space}, false},                   // one place earlier
        {{5, 5, 5, 5, 5, stop, space}, false},             // one later: it opens the next chunk
        {{5, 5, 5, 5, 5, 5, 5, 5, 5, stop, space}, true},  // the same place of the second chunk
        {{5, 5, 5, 5, stop}, false},                       // a stop without the added space
        {{5, 5, 5, 5, space, space}, false},
    };
    for (const auto& [sentence, overflows] : cases) {
        SCOPED_TRACE(::testing::PrintToString(sentence));
        EXPECT_EQ(overflows_chunk(sentence, 6, stop, space), overflows);
    }
}

TEST(ChunkGuard, CountsTheSentencesTheLibraryWouldMake) {
    auto guard = make_guard(testing::tiny_kokoro().folder);
    ASSERT_TRUE(guard);
    auto shape = std::get<VoiceModelShape>(check_voice_model(testing::tiny_kokoro().folder));
    auto ends_in_stop = [&](const ChunkGuard::Sentence& s) {
        return s.size() >= 2 && s[s.size() - 2] == *shape.full_stop_id && s.back() == *shape.space_id;
    };
    auto counted = guard->sentences("Hello world. How are you! Fine");
    ASSERT_TRUE(std::holds_alternative<std::vector<ChunkGuard::Sentence>>(counted))
        << std::get<std::string>(counted);
    const auto& sentences = std::get<std::vector<ChunkGuard::Sentence>>(counted);
    ASSERT_EQ(sentences.size(), 3u);
    EXPECT_TRUE(ends_in_stop(sentences[0]));
    EXPECT_FALSE(ends_in_stop(sentences[1]));
    EXPECT_FALSE(ends_in_stop(sentences[2]));
    for (const auto& sentence : sentences) EXPECT_GT(sentence.size(), 3u);

    // More words, more tokens; nothing to say, no tokens.
    auto longer = std::get<std::vector<ChunkGuard::Sentence>>(guard->sentences(words(30, ".")));
    auto shorter = std::get<std::vector<ChunkGuard::Sentence>>(guard->sentences(words(10, ".")));
    ASSERT_EQ(longer.size(), 1u);
    ASSERT_EQ(shorter.size(), 1u);
    EXPECT_GT(longer[0].size(), shorter[0].size());
    auto nothing = guard->sentences("");
    ASSERT_TRUE(std::holds_alternative<std::vector<ChunkGuard::Sentence>>(nothing));
    for (const auto& sentence : std::get<std::vector<ChunkGuard::Sentence>>(nothing)) {
        EXPECT_TRUE(sentence.empty()) << ::testing::PrintToString(sentence);
    }
}

TEST(ChunkGuard, OnlyATextThatWouldEndTheProcessIsChanged) {
    auto guard = make_guard(testing::short_chunk_kokoro().folder);
    ASSERT_TRUE(guard);
    for (const std::string& safe : {words(17, "."), words(19, "."), words(18, "!"), words(40, "?"),
                                    std::string("Hi. There."), std::string("  spaced out  ")}) {
        auto pieces = guard->pieces(safe);
        ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(pieces))
            << std::get<std::string>(pieces);
        EXPECT_EQ(std::get<std::vector<std::string>>(pieces), std::vector<std::string>{safe});
    }

    auto softened = guard->pieces(kAtTheLimit);
    ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(softened))
        << std::get<std::string>(softened);
    const auto& pieces = std::get<std::vector<std::string>>(softened);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0], words(18, ";"));
    // What the guard lets through holds no full stop at the limit any more.
    auto shape = std::get<VoiceModelShape>(check_voice_model(testing::short_chunk_kokoro().folder));
    auto counted = guard->sentences(pieces[0]);
    ASSERT_TRUE(std::holds_alternative<std::vector<ChunkGuard::Sentence>>(counted));
    for (const auto& sentence : std::get<std::vector<ChunkGuard::Sentence>>(counted)) {
        EXPECT_FALSE(overflows_chunk(sentence, shape.max_tokens, *shape.full_stop_id, *shape.space_id));
    }
    // The same check on the original text is what made the guard act.
    auto original = std::get<std::vector<ChunkGuard::Sentence>>(guard->sentences(kAtTheLimit));
    ASSERT_EQ(original.size(), 1u);
    EXPECT_TRUE(overflows_chunk(original[0], shape.max_tokens, *shape.full_stop_id, *shape.space_id));
}

TEST(ChunkGuard, ALongTextIsCutAtSentenceEndsIntoPiecesTheCounterCanTake) {
    auto guard = make_guard(testing::tiny_kokoro().folder);
    ASSERT_TRUE(guard);
    std::string text;
    while (text.size() < 2500) text += "This is one more sentence of a long reply! ";
    auto pieces = guard->pieces(text);
    ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(pieces)) << std::get<std::string>(pieces);
    const auto& list = std::get<std::vector<std::string>>(pieces);
    ASSERT_GE(list.size(), 3u);
    std::string joined;
    for (const auto& piece : list) {
        EXPECT_LE(piece.size(), max_piece_code_points);
        EXPECT_EQ(piece.substr(piece.size() - 2), "! ");
        joined += piece;
    }
    EXPECT_EQ(joined, text);
}

}  // namespace
}  // namespace quelvio
