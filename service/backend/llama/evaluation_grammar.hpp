#pragma once
#include <string_view>

namespace quelvio::service {

// GBNF (llama.cpp's grammar format, start symbol "root") for the Evaluation object:
// its keys in a fixed order, fixed separators, legal JSON strings, and bounded lengths,
// so that even a model that never closes a string ends within a known length. Under the
// grammar every token adds at least one byte, so `max_tokens` of this many bytes always
// reaches the closing brace.
std::string_view evaluation_grammar();
inline constexpr int evaluation_grammar_max_bytes = 36000;

}  // namespace quelvio::service
