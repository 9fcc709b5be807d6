#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace quelvio::service {

// An evaluation cut short by max_tokens is a prefix of the grammar's Evaluation shape. This
// gives the shortest text that completes it: the open string closed, and every field still
// missing with the least value the shape allows ("" for text, true, [], a closing "]";
// an issue's empty span becomes "\u0000", which no learner's text holds).
// A real model that rambles or loops inside an explanation then still yields JSON the
// service can check, instead of a failed evaluation. Empty when `prefix` is already whole;
// nothing when it does not follow the shape at all.
std::optional<std::string> close_evaluation(std::string_view prefix);

}  // namespace quelvio::service
