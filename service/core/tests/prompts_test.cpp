/*
 * Tests the prompt builders that turn requests into model generations: chat turns led by a system
 * turn, an evaluation made of the evaluator prompt plus one user message holding recent context
 * and the text, a token budget that leaves room for copies of the text, and an evaluator prompt
 * naming each accepted issue type and severity.
 */
#include "core/prompts.hpp"

#include <gtest/gtest.h>

#include "core/evaluation.hpp"

namespace quelvio::service {
namespace {

TEST(ChatGeneration, PutsTheDefaultPartnerFirstWhenNoSystemTurnIsSent) {
    // No system turn is sent, so the default partner prompt goes in front of the client's two
    // turns.
    auto generation = chat_generation({{{"assistant", "Hi!"}, {"user", "hello"}}});
    EXPECT_EQ(generation.kind, Generation::Kind::chat);
    ASSERT_EQ(generation.messages.size(), 3u);
    EXPECT_EQ(generation.messages[0].role, "system");
    EXPECT_EQ(generation.messages[0].content, default_partner_prompt());
    EXPECT_EQ(generation.messages[1].content, "Hi!");
    EXPECT_EQ(generation.messages[2].content, "hello");
}

TEST(ChatGeneration, KeepsTheClientsOwnPartner) {
    auto generation = chat_generation({{{"system", "You are Ann, a barista."}, {"user", "hello"}}});
    ASSERT_EQ(generation.messages.size(), 2u);
    EXPECT_EQ(generation.messages[0].content, "You are Ann, a barista.");
}

TEST(EvaluationGeneration, AsksAboutTheTextWithTheRecentContext) {
    EvaluateRequest request{"I goed home", {}};
    // Odd turns are assistant and even ones user, appearing as Partner and Learner in the prompt,
    // as the checks below expect.
    for (int i = 1; i <= 6; ++i) {
        request.context.push_back({i % 2 ? "assistant" : "user", "turn " + std::to_string(i)});
    }
    // Turn 6 alone is 2000 bytes while the whole message must stay under 600, which holds only if
    // that turn is shortened.
    request.context.back().content = std::string(2000, 'x');
    auto generation = evaluation_generation(request);

    EXPECT_EQ(generation.kind, Generation::Kind::evaluation);
    ASSERT_EQ(generation.messages.size(), 2u);
    EXPECT_EQ(generation.messages[0].role, "system");
    EXPECT_EQ(generation.messages[0].content, evaluator_prompt());
    const std::string& user = generation.messages[1].content;
    EXPECT_EQ(generation.messages[1].role, "user");
    // The text comes last, after the four newest turns; older turns and most of a long one are left out.
    EXPECT_TRUE(user.ends_with("\nI goed home")) << user;
    // Turns 1 and 2 are older than the newest four and must not appear.
    EXPECT_EQ(user.find("turn 2\n"), std::string::npos);
    EXPECT_NE(user.find("Partner: turn 3\n"), std::string::npos);
    EXPECT_NE(user.find("Learner: turn 4\n"), std::string::npos);
    EXPECT_LT(user.size(), 600u);
}

TEST(EvaluationGeneration, ReservesRoomForAnAnswerThatCopiesTheText) {
    struct Case {
        std::size_t text_bytes;
        int least;
        int most;
    };
    // Three copies of the text at about 4 bytes a token, plus the keys and issues.
    const Case cases[] = {{10, 300, 500}, {400, 3 * 100 + 300, 800}, {5000, 1024, 1024}};
    for (const auto& c : cases) {
        const auto generation = evaluation_generation({std::string(c.text_bytes, 'a'), {}});
        EXPECT_GE(generation.max_tokens, c.least) << c.text_bytes;
        EXPECT_LE(generation.max_tokens, c.most) << c.text_bytes;
    }
}

TEST(EvaluatorPrompt, NamesEveryTypeAndSeverityThatTheCheckAccepts) {
    // An answer using a type the prompt never mentions would be dropped by the check.
    for (auto type : issue_types) {
        EXPECT_NE(evaluator_prompt().find("\"" + std::string(type) + "\""), std::string::npos) << type;
    }
    for (auto severity : issue_severities) {
        EXPECT_NE(evaluator_prompt().find("\"" + std::string(severity) + "\""), std::string::npos)
            << severity;
    }
}

}  // namespace
}  // namespace quelvio::service
