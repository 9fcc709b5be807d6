/*
 * Tests normalise_evaluation, which turns raw model output into the evaluation sent to clients.
 * Each case starts from a well-formed answer built by the helpers and changes only what it checks,
 * and most results are re-parsed so that comparisons ignore formatting. The cases cover finding
 * the object inside other text, refusing output without one, defaulting or repairing top-level
 * fields, checking and dropping issues, and keeping the learner's own text as the source of
 * original and of spans.
 */
#include "core/evaluation.hpp"

#include <gtest/gtest.h>

namespace quelvio::service {
namespace {

using nlohmann::json;

// An issue as the model might write it, with only the fields a case cares about changed.
json issue(json changes = json::object()) {
    // The default span, goed, occurs in the learner text, so it survives the span check unchanged.
    json base = {{"type", "grammar"},
                 {"severity", "high"},
                 {"span", "goed"},
                 {"suggestion", "went"},
                 {"explanation", "Irregular past tense."}};
    // update replaces top-level keys but cannot remove one, so cases that need a missing field
    // build their object by hand.
    base.update(changes);
    return base;
}

json model_answer(json changes = json::object()) {
    json base = {{"original", "Yesterday I goed home"},
                 {"english", true},
                 {"native_alternative", "I went home yesterday."},
                 {"corrected", "Yesterday I went home"},
                 {"issues", json::array({issue()})}};
    base.update(changes);
    return base;
}

// The turn every answer is checked against unless a case passes another.
constexpr const char* learner = "Yesterday I goed home";

// Runs the model text through and returns the evaluation as plain JSON.
json normalised(const std::string& model_output, std::string_view text = learner) {
    auto result = normalise_evaluation(model_output, text);
    // EXPECT rather than ASSERT because the helper must return a value; a refused output returns
    // null, and the caller's expectations then fail.
    EXPECT_TRUE(result.ok()) << model_output;
    if (!result.ok()) return nullptr;
    // Serialising and re-parsing compares values, not key order or spacing.
    return json::parse(to_json_text(result.value()));
}

TEST(NormaliseEvaluation, KeepsAWellFormedAnswerInTheClientsOrder) {
    // The exact text is compared here, so this case also pins the key order of the output.
    auto result = normalise_evaluation(model_answer().dump(), learner);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(
        to_json_text(result.value()),
        R"({"original":"Yesterday I goed home","english":true,"native_alternative":"I went home yesterday.",)"
        R"("corrected":"Yesterday I went home","issues":[{"type":"grammar","severity":"high","span":"goed",)"
        R"("suggestion":"went","explanation":"Irregular past tense."}]})");
}

TEST(NormaliseEvaluation, FindsTheObjectAmongOtherText) {
    const std::string object = model_answer().dump(2);
    // Each output wraps the object in noise: a code fence with a dangling brace after it, a
    // smaller object before it, and stray braces on both sides; each must still yield the full
    // answer.
    const std::string outputs[] = {
        "Here is my evaluation:\n```json\n" + object + "\n```\nHope it helps {",
        "Example shape: {\"a\": 1}. The answer: " + object,
        "} stray { brace " + object + " trailing } text",
    };
    for (const auto& output : outputs) {
        EXPECT_EQ(normalised(output)["issues"].size(), 1u) << output;
        EXPECT_EQ(normalised(output)["corrected"], "Yesterday I went home") << output;
    }
}

TEST(NormaliseEvaluation, BracesAndQuotesInsideStringsDoNotEndTheObject) {
    // The braces and escaped quotes sit inside a string value, so a scan that counts braces must
    // skip string contents.
    auto answer = model_answer({{"native_alternative", "Say \"}\" or {this}"}});
    EXPECT_EQ(normalised(answer.dump())["native_alternative"], "Say \"}\" or {this}");
}

TEST(NormaliseEvaluation, RefusesOutputWithoutAnEvaluation) {
    // Each refusal is a 502 with bad_model_output: no text, prose, a JSON array, objects without
    // the evaluation's fields, and an answer cut off in the middle of the object.
    const std::string outputs[] = {
        "",
        "I am sorry, I cannot help with that.",
        "[1, 2, 3]",
        "{}",
        R"({"unrelated": true})",
        model_answer().dump().substr(0, 60),  // cut off at the token limit
    };
    for (const auto& output : outputs) {
        auto result = normalise_evaluation(output, learner);
        ASSERT_FALSE(result.ok()) << output;
        EXPECT_EQ(result.error().status, 502);
        EXPECT_EQ(result.error().code, "bad_model_output");
    }
}

TEST(NormaliseEvaluation, TopLevelFields) {
    struct Case {
        const char* name;
        json changes;
        const char* field;
        json expected;
    };
    // A null in changes means the key is removed from the answer, not set to null. The outcomes:
    // original is always the learner's text, english defaults to true unless false or a false
    // string, and wrong or missing fields become an empty string, the learner text or an empty
    // list.
    const Case cases[] = {
        {"original is the learner's text", {{"original", "something else"}}, "original", learner},
        {"english absent counts as true", {{"english", nullptr}}, "english", true},
        {"english as a string", {{"english", "False"}}, "english", false},
        {"english of another type", {{"english", 0}}, "english", true},
        {"native alternative of the wrong type", {{"native_alternative", 5}}, "native_alternative", ""},
        {"native alternative absent", {{"native_alternative", nullptr}}, "native_alternative", ""},
        {"corrected of the wrong type", {{"corrected", json::array()}}, "corrected", learner},
        {"corrected absent", {{"corrected", nullptr}}, "corrected", learner},
        {"issues not a list", {{"issues", "none"}}, "issues", json::array()},
        {"issues absent", {{"issues", nullptr}}, "issues", json::array()},
    };
    for (const auto& c : cases) {
        json answer = model_answer();
        for (const auto& [key, value] : c.changes.items()) {
            // Removal is done by hand because update would store the null.
            if (value.is_null()) {
                answer.erase(key);
            } else {
                answer[key] = value;
            }
        }
        EXPECT_EQ(normalised(answer.dump())[c.field], c.expected) << c.name;
    }
}

TEST(NormaliseEvaluation, ATurnNotInEnglishHasNoIssues) {
    // With english false the issues are emptied while native_alternative is kept.
    auto out = normalised(
        model_answer({{"english", false}, {"native_alternative", "I went home yesterday."}}).dump());
    EXPECT_EQ(out["english"], false);
    EXPECT_EQ(out["issues"], json::array());
    EXPECT_EQ(out["native_alternative"], "I went home yesterday.");
}

TEST(NormaliseEvaluation, EachIssueIsCheckedAndRepairedOrDropped) {
    struct Case {
        const char* name;
        json issue;
        json expected;  // null: dropped
    };
    // The expectations show the repairs: type and severity are trimmed and lower-cased, an unknown
    // severity becomes medium, missing or non-string suggestion and explanation become empty, and
    // the span becomes the piece of the learner text it matches. An unknown or missing type, a
    // span that is absent, empty or not a string, and a non-object entry drop the issue.
    const Case cases[] = {
        {"as written", issue(), issue()},
        {"type in capitals", issue({{"type", " Grammar "}}), issue()},
        {"unknown type", issue({{"type", "spelling"}}), nullptr},
        {"type missing", json{{"span", "goed"}, {"severity", "low"}}, nullptr},
        {"severity in capitals", issue({{"severity", "HIGH"}}), issue()},
        {"unknown severity", issue({{"severity", "critical"}}), issue({{"severity", "medium"}})},
        {"severity missing", json{{"type", "grammar"}, {"span", "goed"}},
         json{{"type", "grammar"},
              {"severity", "medium"},
              {"span", "goed"},
              {"suggestion", ""},
              {"explanation", ""}}},
        {"suggestion and explanation of the wrong type", issue({{"suggestion", 1}, {"explanation", false}}),
         issue({{"suggestion", ""}, {"explanation", ""}})},
        {"span in other case", issue({{"span", "GOED"}}), issue()},
        {"span with other spacing", issue({{"span", "i   goed"}}), issue({{"span", "I goed"}})},
        {"span not in the text", issue({{"span", "wented"}}), nullptr},
        {"span empty", issue({{"span", ""}}), nullptr},
        {"span not a string", issue({{"span", 3}}), nullptr},
        {"not an object", json::array({"grammar"}), nullptr},
    };
    for (const auto& c : cases) {
        auto out = normalised(model_answer({{"issues", json::array({c.issue})}}).dump());
        if (c.expected.is_null()) {
            EXPECT_EQ(out["issues"], json::array()) << c.name;
        } else {
            EXPECT_EQ(out["issues"], json::array({c.expected})) << c.name;
        }
    }
}

TEST(NormaliseEvaluation, SpansAreCheckedAgainstTheLearnersTextNotTheModelsCopy) {
    // The model misquotes the learner in `original`; its span quotes the misquote.
    auto answer = model_answer({{"original", "Yesterday I go-ed home"},
                                {"issues", json::array({issue({{"span", "go-ed"}}), issue()})}});
    // Only the issue quoting the learner's real words survives; the other span is absent from the
    // learner text even though the model's original contains it.
    auto out = normalised(answer.dump());
    EXPECT_EQ(out["original"], learner);
    ASSERT_EQ(out["issues"].size(), 1u);
    EXPECT_EQ(out["issues"][0]["span"], "goed");
}

TEST(NormaliseEvaluation, BytesThatAreNotUtf8StillGiveValidJson) {
    // Each invalid byte in a string value becomes the same three-byte sequence, so corrected gains
    // two of them for its two bad bytes.
    const std::string output = std::string(R"({"corrected":"Yesterday I went home)") + "\xFF\xC3" +
                               R"(","issues":[{"type":"grammar","span":"goed","explanation":"bad )" + "\x80" +
                               R"( byte"}]})";
    auto result = normalise_evaluation(output, learner);
    ASSERT_TRUE(result.ok());
    const json out = json::parse(to_json_text(result.value()));
    EXPECT_EQ(out["corrected"], "Yesterday I went home\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(out["issues"][0]["explanation"], "bad \xEF\xBF\xBD byte");
}

TEST(NormaliseEvaluation, OriginalIsTheTextAsEvaluated) {
    // The model's answer speaks of another sentence entirely; original still comes from the text
    // passed in, and the span is found there.
    auto out = normalised(model_answer({{"issues", json::array({issue({{"span", "Ich bin"}})})}}).dump(),
                          "Ich bin müde");
    EXPECT_EQ(out["original"], "Ich bin müde");
    EXPECT_EQ(out["issues"][0]["span"], "Ich bin");
}

}  // namespace
}  // namespace quelvio::service
