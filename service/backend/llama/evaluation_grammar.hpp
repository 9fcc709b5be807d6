#pragma once
#include <string_view>

namespace quelvio::service {

// GBNF (llama.cpp's grammar format, start symbol "root") for the Evaluation object: its
// keys in a fixed order, fixed separators, legal JSON strings, and bounded lengths, so a
// model that loops inside one field is moved on to the next.
std::string_view evaluation_grammar();

}  // namespace quelvio::service
