#pragma once
// The `Evaluation` a client receives, made from whatever the model wrote.
#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/result.hpp"

namespace quelvio::service {

inline constexpr std::array<std::string_view, 4> issue_types = {"grammar", "vocabulary", "naturalness",
                                                                "pronunciation"};
inline constexpr std::array<std::string_view, 3> issue_severities = {"high", "medium", "low"};

// The first JSON object in `model_output` that looks like an evaluation, checked and
// repaired against `learner_text` (see the README of this folder for each rule). Fails
// with 502 "bad_model_output" when there is none.
Result<nlohmann::ordered_json> normalise_evaluation(std::string_view model_output,
                                                    std::string_view learner_text);

// Compact JSON text; bytes that are not UTF-8 become U+FFFD instead of an exception.
std::string to_json_text(const nlohmann::ordered_json& value);
std::string to_json_text(const nlohmann::json& value);

}  // namespace quelvio::service
