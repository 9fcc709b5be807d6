/*
 * Tests the JSON exchanged with a chat-completions server. Request bodies are checked for their
 * exact fields, the evaluation schema's closed and fully required shape, and valid UTF-8 output
 * from bad input bytes. The byte-based token estimate is traced by hand, including how fit_turns
 * uses it. Error bodies of many shapes are reduced to one readable line, and a non-streamed answer
 * yields either its first choice's content or a reason.
 */
#include "backend/openai/upstream_json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/fit_turns.hpp"
#include "common/utf8.hpp"

namespace quelvio::service::openai {
namespace {

using nlohmann::json;

TEST(CompletionBody, AChatAsksForAStreamWithExactlyTheFourFields) {
    // The two turns are checked as they arrive after parsing, so the quote and the line break
    // survive the body's escaping.
    const auto body = json::parse(completion_body(
        {"gpt-test", {{"system", "Be kind."}, {"user", "Hi \"you\"\n"}}, 300, true, ResponseFormat::none}));
    EXPECT_EQ(body, json::parse(R"({"model":"gpt-test","stream":true,"max_tokens":300,
        "messages":[{"role":"system","content":"Be kind."},{"role":"user","content":"Hi \"you\"\n"}]})"));

    // An empty model name drops the key entirely rather than sending an empty string.
    const auto without_model =
        json::parse(completion_body({"", {{"user", "x"}}, 10, true, ResponseFormat::none}));
    EXPECT_FALSE(without_model.contains("model"));
}

TEST(CompletionBody, AnEvaluationAsksForTheEvaluationSchemaOrWeakerFormats) {
    // With `stream` false the key is still sent, as an explicit false.
    const auto strict =
        json::parse(completion_body({"m", {{"user", "x"}}, 400, false, ResponseFormat::json_schema}));
    EXPECT_EQ(strict["stream"], false);
    const auto& format = strict.at("response_format");
    EXPECT_EQ(format["type"], "json_schema");
    EXPECT_EQ(format["json_schema"]["name"], "evaluation");
    EXPECT_EQ(format["json_schema"]["strict"], true);
    const auto& schema = format["json_schema"]["schema"];
    EXPECT_EQ(schema["required"],
              json::parse(R"(["original","english","native_alternative","corrected","issues"])"));
    EXPECT_EQ(schema["additionalProperties"], false);
    EXPECT_EQ(schema["properties"]["english"]["type"], "boolean");
    const auto& issue = schema["properties"]["issues"]["items"];
    EXPECT_EQ(issue["required"], json::parse(R"(["type","severity","span","suggestion","explanation"])"));
    EXPECT_EQ(issue["additionalProperties"], false);
    EXPECT_EQ(issue["properties"]["type"]["enum"],
              json::parse(R"(["grammar","vocabulary","naturalness","pronunciation"])"));
    EXPECT_EQ(issue["properties"]["severity"]["enum"], json::parse(R"(["high","medium","low"])"));

    const auto object =
        json::parse(completion_body({"m", {{"user", "x"}}, 400, false, ResponseFormat::json_object}));
    EXPECT_EQ(object["response_format"], json::parse(R"({"type":"json_object"})"));
    // With no format the key is left out, not sent as null.
    const auto plain = json::parse(completion_body({"m", {{"user", "x"}}, 400, false, ResponseFormat::none}));
    EXPECT_FALSE(plain.contains("response_format"));
}

TEST(CompletionBody, StrayBytesInATurnStillMakeValidJson) {
    // The two stray bytes become two copies of the same three-byte replacement sequence. Repairing
    // the output a second time leaves it unchanged, which shows the body is already valid UTF-8.
    const auto text = completion_body({"m", {{"user", "ok \xFF\xC3"}}, 10, true, ResponseFormat::none});
    EXPECT_EQ(utf8::repair(text, utf8::Repair::each_sequence), text);
    EXPECT_EQ(json::parse(text)["messages"][0]["content"], "ok \xEF\xBF\xBD\xEF\xBF\xBD");
}

// Bytes are summed over all turns before rounding up. For example, "abcde" is 5 bytes, so (5 + 3)
// / 4 = 2, plus 4 for its turn, gives 6. The last case has 3 + 4 = 7 bytes, so (7 + 3) / 4 = 2,
// plus 2 * 4 = 10.
TEST(TokenEstimate, AQuarterOfTheBytesRoundedUpAndFourPerTurn) {
    const struct {
        Turns turns;
        std::size_t expected;
    } cases[] = {
        {{}, 0},
        {{{"user", ""}}, 4},
        {{{"user", "abcd"}}, 5},
        {{{"user", "abcde"}}, 6},
        {{{"system", "abc"}, {"user", "\xC3\xA9\xC3\xA9"}}, 2 + 8},  // 3 + 4 bytes
    };
    for (const auto& c : cases) EXPECT_EQ(estimate_tokens(c.turns), c.expected);
}

TEST(TokenEstimate, FittingWithItDropsTheOldestTurnsAndKeepsSystemAndNewest) {
    // Each turn of 40 bytes counts 14; the system turn of 8 bytes counts 6.
    Turns turns = {{"system", "Be kind."}};
    // Since 'a' is odd, turns alternate user, assistant and so on, so the newest turn, 'j', is an
    // assistant turn.
    for (char c = 'a'; c <= 'j'; ++c) turns.push_back({c % 2 ? "user" : "assistant", std::string(40, c)});
    // The system turn plus the three newest turns total 128 bytes, so (128 + 3) / 4 = 32, plus 16
    // = 48, which exactly meets the budget. One more turn gives 168 bytes, so 42 + 20 = 62, which
    // is over.
    const auto fitted = fit_turns(turns, 6 + 3 * 14, estimate_tokens);
    ASSERT_TRUE(fitted);
    ASSERT_EQ(fitted->size(), 4u);
    EXPECT_EQ(fitted->front().content, "Be kind.");
    EXPECT_EQ((*fitted)[1].content, std::string(40, 'h'));
    EXPECT_EQ(fitted->back().content, std::string(40, 'j'));
    // Even the system turn plus the newest turn come to 48 bytes, so 12 + 8 = 20 > 19, and the
    // test expects no fitting at all.
    EXPECT_FALSE(fit_turns(turns, 6 + 13, estimate_tokens));
}

TEST(UpstreamMessage, TheReadableReasonOfAnyErrorShape) {
    const struct {
        std::string body;
        std::string expected;
    } cases[] = {
        {R"({"error":{"message":"model not found","type":"invalid_request_error"}})", "model not found"},
        {R"({"error":"rate limited"})", "rate limited"},
        {R"({"message":"busy"})", "busy"},
        {R"({"detail":"Not Found"})", "Not Found"},
        {R"({"error":{"code":500}})", ""},
        {R"("overloaded")", "overloaded"},
        {"Bad Gateway\n", "Bad Gateway"},
        {"<html><body>502</body></html>", ""},
        {std::string(500, 'x'), ""},
        {R"({"error":{"message":"line one\nline two\tand\u0000more"}})", "line one line two and more"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(upstream_message(c.body), c.expected) << c.body;

    // The 299 letters plus a multi-byte character pass the 300-byte cap inside that character, so
    // only the letters are expected.
    const auto long_message =
        upstream_message(R"({"message":")" + std::string(299, 'a') + "\xC3\xA9\xC3\xA9\"}");
    EXPECT_EQ(long_message, std::string(299, 'a'));  // cut on a character boundary
}

TEST(ReadCompletion, TheContentOfTheFirstChoiceOrWhyThereIsNone) {
    auto good = read_completion(
        R"({"choices":[{"message":{"role":"assistant","content":"{\"original\":\"x\"}"}}],"usage":{"completion_tokens":12}})");
    ASSERT_TRUE(std::holds_alternative<CompletionText>(good));
    EXPECT_EQ(std::get<CompletionText>(good).content, R"({"original":"x"})");
    EXPECT_EQ(std::get<CompletionText>(good).completion_tokens, 12);

    // These cover, in order: unparseable text, a non-object, an empty `choices`, a null content,
    // and a choice without `message`.
    for (const char* bad :
         {"not json", "[]", R"({"choices":[]})", R"({"choices":[{"message":{"content":null}}]})",
          R"({"choices":[{"text":"legacy"}]})"}) {
        EXPECT_TRUE(std::holds_alternative<std::string>(read_completion(bad))) << bad;
    }
}

}  // namespace
}  // namespace quelvio::service::openai
