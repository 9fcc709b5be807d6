/*
 * Tests the three request parsers against good bodies and bad ones, where every refusal must be a
 * 400 whose code tells unparseable JSON from a wrong shape and whose reason names the offending
 * field. Chat keeps turn contents as sent and ignores unknown keys, evaluate trims its text and
 * defaults the context to empty, and prepare takes an empty body or no system turn as the default
 * partner.
 */
#include "core/requests.hpp"

#include <gtest/gtest.h>

namespace quelvio::service {
namespace {

// One refused body: the expected code, and a substring, mostly a backticked field path, that the
// reason must contain.
struct BadCase {
    const char* body;
    const char* code;
    const char* reason_part;  // the field the reason must name
};

// Takes any parser returning a Result, so the three parse functions share one check.
template <class Parse>
void expect_refused(Parse parse, const BadCase& c) {
    auto result = parse(c.body);
    ASSERT_FALSE(result.ok()) << c.body;
    EXPECT_EQ(result.error().status, 400) << c.body;
    EXPECT_EQ(result.error().code, c.code) << c.body;
    EXPECT_NE(result.error().reason.find(c.reason_part), std::string::npos)
        << c.body << " → " << result.error().reason;
}

TEST(ParseChatRequest, TakesTurnsWithAnOptionalLeadingSystemTurn) {
    // The extra key on the last turn is ignored, and its surrounding spaces are kept, unlike the
    // evaluate text.
    auto with_prompt = parse_chat_request(
        R"({"messages":[{"role":"system","content":"Be Ann."},{"role":"assistant","content":"Hi!"},)"
        R"({"role":"user","content":"  hello  ","extra":1}]})");
    ASSERT_TRUE(with_prompt.ok());
    const Turns expected{{"system", "Be Ann."}, {"assistant", "Hi!"}, {"user", "  hello  "}};
    ASSERT_EQ(with_prompt.value().messages.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(with_prompt.value().messages[i].role, expected[i].role);
        EXPECT_EQ(with_prompt.value().messages[i].content, expected[i].content);
    }

    auto without_prompt = parse_chat_request(R"({"messages":[{"role":"user","content":"hi"}]})");
    ASSERT_TRUE(without_prompt.ok());
    EXPECT_EQ(without_prompt.value().messages.size(), 1u);
}

TEST(ParseChatRequest, RefusesBadShapesNamingTheField) {
    // A body holding only a system turn fails on messages as a whole, since another turn is
    // required; a system turn after the first fails on that element; an unknown role such as bot
    // fails on its role field.
    const BadCase cases[] = {
        {"not json", "invalid_json", "JSON"},
        {R"({"messages":[)", "invalid_json", "JSON"},
        {R"([{"role":"user","content":"hi"}])", "bad_request", "object"},
        {R"({})", "bad_request", "`messages`"},
        {R"({"messages":"hi"})", "bad_request", "`messages`"},
        {R"({"messages":[]})", "bad_request", "`messages`"},
        {R"({"messages":[{"role":"system","content":"x"}]})", "bad_request", "`messages`"},
        {R"({"messages":["hi"]})", "bad_request", "`messages[0]`"},
        {R"({"messages":[{"role":"user","content":"a"},{"content":"b"}]})", "bad_request",
         "`messages[1].role`"},
        {R"({"messages":[{"role":"user","content":7}]})", "bad_request", "`messages[0].content`"},
        {R"({"messages":[{"role":"user"}]})", "bad_request", "`messages[0].content`"},
        {R"({"messages":[{"role":"bot","content":"x"}]})", "bad_request", "`messages[0].role`"},
        {R"({"messages":[{"role":"user","content":"a"},{"role":"system","content":"b"}]})", "bad_request",
         "`messages[1]`"},
    };
    // An ASSERT failure inside expect_refused returns only from that call, so the remaining cases
    // still run.
    for (const auto& c : cases) expect_refused(parse_chat_request, c);
}

TEST(ParseEvaluateRequest, TrimsTheTextAndTakesTheContext) {
    // Leading spaces and the trailing space and newline are removed from text.
    auto parsed = parse_evaluate_request(
        R"({"text":"  I goed home \n","context":[{"role":"assistant","content":"What did you do?"}]})");
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed.value().text, "I goed home");
    ASSERT_EQ(parsed.value().context.size(), 1u);
    EXPECT_EQ(parsed.value().context[0].role, "assistant");

    auto no_context = parse_evaluate_request(R"({"text":"hello"})");
    ASSERT_TRUE(no_context.ok());
    EXPECT_TRUE(no_context.value().context.empty());
}

TEST(ParseEvaluateRequest, RefusesBadShapesNamingTheField) {
    // Unlike prepare, an empty body counts as invalid JSON here; a whitespace-only text is refused
    // once trimmed, and a system turn in context fails on its role.
    const BadCase cases[] = {
        {"", "invalid_json", "JSON"},
        {R"("text")", "bad_request", "object"},
        {R"({"context":[]})", "bad_request", "`text`"},
        {R"({"text":12})", "bad_request", "`text`"},
        {R"({"text":" \n\t "})", "bad_request", "`text`"},
        {R"({"text":"hi","context":{}})", "bad_request", "`context`"},
        {R"({"text":"hi","context":[{"role":"system","content":"x"}]})", "bad_request", "`context[0].role`"},
        {R"({"text":"hi","context":[{"role":"user","content":"a"},{"role":"user"}]})", "bad_request",
         "`context[1].content`"},
    };
    for (const auto& c : cases) expect_refused(parse_evaluate_request, c);
}

TEST(ParsePrepareRequest, TakesOneSystemTurnOrNoneForTheDefaultPartner) {
    const auto own = parse_prepare_request(R"({"messages":[{"role":"system","content":"Be Ann."}]})");
    ASSERT_TRUE(own.ok());
    EXPECT_EQ(own.value().system_prompt, "Be Ann.");
    // Four bodies mean the default partner: empty, only spaces, an empty object and an empty
    // messages list.
    for (const char* body : {"", "  ", "{}", R"({"messages":[]})"}) {
        const auto fallback = parse_prepare_request(body);
        ASSERT_TRUE(fallback.ok()) << body;
        EXPECT_FALSE(fallback.value().system_prompt.has_value()) << body;
    }
}

TEST(ParsePrepareRequest, RefusesOtherTurnsAndBadShapes) {
    // Prepare accepts a system turn and nothing else: a user turn alone, or one after the system
    // turn, is refused on messages.
    const BadCase cases[] = {
        {"not json", "invalid_json", "JSON"},
        {R"(["x"])", "bad_request", "object"},
        {R"({"messages":"x"})", "bad_request", "`messages`"},
        {R"({"messages":[{"role":"user","content":"hi"}]})", "bad_request", "`messages`"},
        {R"({"messages":[{"role":"system","content":"a"},{"role":"user","content":"hi"}]})", "bad_request",
         "`messages`"},
        {R"({"messages":[{"role":"system","content":1}]})", "bad_request", "`messages[0].content`"},
    };
    for (const auto& c : cases) expect_refused(parse_prepare_request, c);
}

}  // namespace
}  // namespace quelvio::service
