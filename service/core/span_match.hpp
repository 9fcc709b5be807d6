#pragma once
// Finding a model's quotation of the learner's words inside the learner's text.
#include <optional>
#include <string>
#include <string_view>

namespace quelvio::service {

// The first piece of `text` that `span` quotes, copied from `text`: the exact span if it
// occurs; else a match ignoring case (and typographic against straight quotes); else one
// that also takes any run of whitespace as equal to any other. Nothing when `span` is
// empty or blank, or when no piece matches.
std::optional<std::string> find_span(std::string_view text, std::string_view span);

}  // namespace quelvio::service
