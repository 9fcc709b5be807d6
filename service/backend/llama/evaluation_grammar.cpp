#include "backend/llama/evaluation_grammar.hpp"

namespace quelvio::service {

// Longest strings: a turn and its two rewrites 1000 characters each, a span or suggestion
// 160, an explanation 400; at most 8 issues. A span is never empty: it names a piece of
// the turn. Escapes are the two-character ones only; other characters go as themselves.
std::string_view evaluation_grammar() {
    return R"gbnf(
root ::= "{\"original\": " text ", \"english\": " boolean ", \"native_alternative\": " text ", \"corrected\": " text ", \"issues\": " issues "}"
issues ::= "[]" | "[" issue (", " issue){0,7} "]"
issue ::= "{\"type\": " type ", \"severity\": " severity ", \"span\": " span ", \"suggestion\": " short ", \"explanation\": " explanation "}"
type ::= "\"grammar\"" | "\"vocabulary\"" | "\"naturalness\"" | "\"pronunciation\""
severity ::= "\"high\"" | "\"medium\"" | "\"low\""
boolean ::= "true" | "false"
text ::= "\"" char{0,1000} "\""
span ::= "\"" char{1,160} "\""
short ::= "\"" char{0,160} "\""
explanation ::= "\"" char{0,400} "\""
char ::= [^"\\\x00-\x1F\x7F] | "\\" ["\\/bfnrt]
)gbnf";
}

}  // namespace quelvio::service
