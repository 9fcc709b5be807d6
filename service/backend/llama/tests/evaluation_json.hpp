/*
 * Test helper that decides whether a text is an Evaluation of exactly the promised shape. It
 * checks key order, field types, allowed values and the issue count, and returns a gtest result
 * whose message names the first difference found.
 */
#pragma once
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

namespace quelvio::service::test {

// Parses `text` and checks it is an Evaluation of the exact shape the grammar promises.
inline testing::AssertionResult is_evaluation(const std::string& text) {
    // The call does not throw: invalid text comes back as a discarded value, and `ordered_json`
    // keeps keys in document order.
    const auto json = nlohmann::ordered_json::parse(text, nullptr, false);
    if (json.is_discarded()) return testing::AssertionFailure() << "not JSON: " << text;
    const std::vector<std::string> keys = {"original", "english", "native_alternative", "corrected",
                                           "issues"};
    std::vector<std::string> found;
    for (const auto& [key, value] : json.items()) found.push_back(key);
    // Comparing whole lists fails on a missing, extra or reordered key.
    if (found != keys) return testing::AssertionFailure() << "keys differ: " << text;
    if (!json["original"].is_string() || !json["english"].is_boolean() ||
        !json["native_alternative"].is_string() || !json["corrected"].is_string() ||
        !json["issues"].is_array() || json["issues"].size() > 8) {
        return testing::AssertionFailure() << "field types differ: " << text;
    }
    const std::set<std::string> types = {"grammar", "vocabulary", "naturalness", "pronunciation"};
    const std::set<std::string> severities = {"high", "medium", "low"};
    const std::vector<std::string> issue_keys = {"type", "severity", "span", "suggestion", "explanation"};
    for (const auto& issue : json["issues"]) {
        std::vector<std::string> names;
        for (const auto& [key, value] : issue.items()) names.push_back(key);
        // Each string check comes before the set lookup, so the conversion to a string runs only
        // on strings.
        if (names != issue_keys || !issue["type"].is_string() || !types.contains(issue["type"]) ||
            !issue["severity"].is_string() || !severities.contains(issue["severity"]) ||
            !issue["span"].is_string() || issue["span"].get<std::string>().empty() ||
            !issue["suggestion"].is_string() || !issue["explanation"].is_string()) {
            return testing::AssertionFailure() << "issue differs: " << issue.dump();
        }
    }
    return testing::AssertionSuccess();
}

}  // namespace quelvio::service::test
