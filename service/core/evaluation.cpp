/*
 * Turns whatever a model wrote into an evaluation object of a fixed shape. The model output's
 * UTF-8 is repaired first. find_evaluation_object then tries each '{' in turn: object_end finds
 * the matching '}', the slice is parsed, and the first object holding any evaluation key wins.
 * Fields are then read leniently, each with a default. An issue survives only when the turn is
 * flagged as English and normalise_issue accepts it, which includes find_span locating its span in
 * the learner's text. The result is an ordered_json, so its keys come out in the order they are
 * assigned.
 */
#include "core/evaluation.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include "common/utf8.hpp"
#include "core/span_match.hpp"
#include "core/text.hpp"

namespace quelvio::service {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A parsed object counts as an evaluation when it holds any one of these keys, not all of them.
constexpr std::array<std::string_view, 5> evaluation_keys = {"original", "english", "native_alternative",
                                                             "corrected", "issues"};

// Where the object that opens at `open` closes, honouring strings and their escapes.
std::optional<std::size_t> object_end(std::string_view text, std::size_t open) {
    // Depth counts only braces outside strings. For example, `{"a":"}"}` returns the index just
    // past the final brace. An object that never closes gives nullopt, and the caller moves on to
    // the next '{'.
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = open; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                // Skips the escaped character, so a `\"` does not end the string.
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}') {
            if (--depth == 0) return i + 1;
        }
    }
    return std::nullopt;
}

bool looks_like_evaluation(const json& value) {
    return value.is_object() && std::any_of(evaluation_keys.begin(), evaluation_keys.end(),
                                            [&](auto key) { return value.contains(std::string(key)); });
}

// Models wrap their JSON in prose or code fences; take the first object that fits.
std::optional<json> find_evaluation_object(std::string_view text) {
    // Every '{' is tried, including those nested inside an object that was already rejected. A
    // nested object holding an evaluation key can therefore be chosen.
    for (std::size_t open = text.find('{'); open != std::string_view::npos; open = text.find('{', open + 1)) {
        const auto end = object_end(text, open);
        if (!end) continue;
        const auto candidate = text.substr(open, *end - open);
        // A slice that fails to parse is discarded, which is not an object, so
        // looks_like_evaluation rejects it.
        json parsed = json::parse(candidate.begin(), candidate.end(), nullptr, /*allow_exceptions=*/false);
        if (looks_like_evaluation(parsed)) return parsed;
    }
    return std::nullopt;
}

std::string string_or(const json& object, const char* key, std::string fallback) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return fallback;
    return found->get<std::string>();
}

std::string lower_trimmed(std::string_view text) {
    std::string out(trim(text));
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// One of `allowed`, matched without regard to case or surrounding blanks.
template <std::size_t N>
std::optional<std::string> one_of(const json& object, const char* key,
                                  const std::array<std::string_view, N>& allowed) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    // Lowercasing is per byte with std::tolower, so " High " matches "high".
    std::string value = lower_trimmed(found->get_ref<const std::string&>());
    if (std::find(allowed.begin(), allowed.end(), value) == allowed.end()) return std::nullopt;
    return value;
}

// A missing value, or one of another type, counts as English. A string counts as not English only
// when it reads "false" after lowering and trimming, so "no" still gives true.
bool english_flag(const json& object) {
    const auto found = object.find("english");
    if (found == object.end()) return true;
    if (found->is_boolean()) return found->get<bool>();
    if (found->is_string()) return lower_trimmed(found->get_ref<const std::string&>()) != "false";
    return true;
}

// Returns nullopt when the issue is not an object, its type is not listed, or its span is missing,
// not a string, or not found. Severity defaults to "medium", and suggestion and explanation
// default to empty.
std::optional<ordered_json> normalise_issue(const json& issue, std::string_view original) {
    if (!issue.is_object()) return std::nullopt;
    auto type = one_of(issue, "type", issue_types);
    if (!type) return std::nullopt;
    const auto span_value = issue.find("span");
    if (span_value == issue.end() || !span_value->is_string()) return std::nullopt;
    // The stored span is the value find_span returns, not the model's own text.
    auto span = find_span(original, span_value->get_ref<const std::string&>());
    if (!span) return std::nullopt;
    ordered_json out;
    out["type"] = std::move(*type);
    out["severity"] = one_of(issue, "severity", issue_severities).value_or("medium");
    out["span"] = std::move(*span);
    out["suggestion"] = string_or(issue, "suggestion", "");
    out["explanation"] = string_or(issue, "explanation", "");
    return out;
}

}  // namespace

Result<ordered_json> normalise_evaluation(std::string_view model_output, std::string_view learner_text) {
    const auto found = find_evaluation_object(utf8::repair(model_output));
    if (!found) {
        return ServiceError{502, "bad_model_output", "the model did not answer with an evaluation"};
    }
    const json& model = *found;
    // The model's own "original" is ignored; the repaired learner text takes its place.
    const std::string original = utf8::repair(learner_text);
    const bool english = english_flag(model);

    ordered_json issues = ordered_json::array();
    const auto listed = model.find("issues");
    // A turn that is not English always gets an empty issue list, whatever the model listed.
    if (english && listed != model.end() && listed->is_array()) {
        for (const json& issue : *listed) {
            if (auto kept = normalise_issue(issue, original)) issues.push_back(std::move(*kept));
        }
    }

    ordered_json evaluation;
    evaluation["original"] = original;
    evaluation["english"] = english;
    evaluation["native_alternative"] = string_or(model, "native_alternative", "");
    // When the model gives no string, the corrected text falls back to the learner text unchanged.
    evaluation["corrected"] = string_or(model, "corrected", original);
    evaluation["issues"] = std::move(issues);
    return evaluation;
}

std::string to_json_text(const ordered_json& value) {
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string to_json_text(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace quelvio::service
