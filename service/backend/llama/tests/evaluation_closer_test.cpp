/*
 * Tests `close_evaluation`, which returns the text that completes a cut-off evaluation JSON. A
 * table pins the exact completion for chosen cuts: none for text that cannot start an evaluation
 * or that runs past its end, and an empty one for a whole evaluation. A sweep then cuts two whole
 * evaluations at every character boundary and checks that each prefix plus its completion passes
 * `is_evaluation`.
 */
#include "backend/llama/evaluation_closer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "evaluation_json.hpp"

namespace quelvio::service {
namespace {

// The closing expected after an opened `original` string: it ends that string and fills every
// remaining field with an empty string, `true` or an empty issue list.
const std::string empty_rest =
    R"(", "english": true, "native_alternative": "", "corrected": "", "issues": []})";
// The smallest issue the closer adds, with a one-character span, because `is_evaluation` rejects
// an empty span.
const std::string least_issue =
    R"({"type": "grammar", "severity": "low", "span": "\u0000", "suggestion": "", "explanation": ""})";
// A whole evaluation up to the opening bracket of its issue list.
const std::string head = R"({"original": "I goed", "english": true, "native_alternative": "I went", )"
                         R"("corrected": "I went", "issues": [)";
const std::string one_issue =
    R"({"type": "grammar", "severity": "high", "span": "goed", "suggestion": "went", )"
    R"("explanation": "Past of \"go\"."})";

TEST(EvaluationCloser, AddsTheLeastThatCompletesTheShape) {
    struct Case {
        std::string prefix;
        std::optional<std::string> rest;
    };
    // Cuts inside a string, after a backslash (finished with "n"), inside a literal (`f` becomes
    // `false`), inside an issue and after a comma in the issue list.
    const std::vector<Case> cases = {
        {"", R"({"original": )"
             R"(")" +
                 empty_rest},
        {R"({"original": "I go)", empty_rest},
        {R"({"original": "a\)", "n" + empty_rest},
        {R"({"original": "", "english": f)",
         R"(alse, "native_alternative": "", "corrected": "", "issues": []})"},
        {head, "]}"},
        {head + R"({"type": "vo)",
         R"(cabulary", "severity": "low", "span": "\u0000", "suggestion": "", "explanation": ""}]})"},
        {head + R"({"type": "grammar", "severity": "medium", "span": "go)",
         R"(", "suggestion": "", "explanation": ""}]})"},
        {head + one_issue + ",", " " + least_issue + "]}"},
        {head + one_issue + "]}", ""},
        {"hello", std::nullopt},
        {head + one_issue + "]} and more", std::nullopt},
    };
    // An absent completion must match `std::nullopt` exactly, not an empty string.
    for (const auto& c : cases) EXPECT_EQ(close_evaluation(c.prefix), c.rest) << c.prefix;
}

// Cut anywhere, an evaluation closes to one of the right shape.
TEST(EvaluationCloser, EveryCutClosesToAWholeEvaluation) {
    // The second text adds escapes and multi-byte characters, so cuts fall inside them.
    const std::vector<std::string> whole = {
        head + one_issue + ", " + one_issue + "]}",
        R"({"original": "Ça va, \\ \/ \b\f\n\r\t 😀", "english": false, "native_alternative": "How are you?", )"
        R"("corrected": "Ça va", "issues": []})",
    };
    for (const auto& text : whole) {
        ASSERT_TRUE(test::is_evaluation(text));
        // The bound `cut <= text.size()` includes both the empty prefix and the whole text.
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            // Pieces reach the closer as whole characters only.
            if (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) continue;
            const std::string prefix = text.substr(0, cut);
            const auto rest = close_evaluation(prefix);
            ASSERT_TRUE(rest.has_value()) << prefix;
            ASSERT_TRUE(test::is_evaluation(prefix + *rest)) << prefix;
        }
        // A whole evaluation needs no closing.
        EXPECT_EQ(close_evaluation(text), "");
    }
}

}  // namespace
}  // namespace quelvio::service
