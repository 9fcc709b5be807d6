#pragma once
// The JSON of the chat-completions protocol: what is sent, and what is read back out of
// answers that may be anything a server chose to send.
#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "backend/backend.hpp"

namespace quelvio::service::openai {

// How an evaluation asks for JSON, strictest first.
enum class ResponseFormat { json_schema, json_object, none };

struct CompletionRequest {
    std::string model;  // left out when empty
    Turns messages;
    int max_tokens = 512;
    bool stream = false;
    ResponseFormat format = ResponseFormat::none;
};

std::string completion_body(const CompletionRequest& request);

// The shape of an `Evaluation`, as a JSON schema strict enough for constrained decoding
// (every object closed, every property required).
const nlohmann::json& evaluation_schema();

// A rough count for servers whose tokenizer we cannot ask: a token per four bytes, and a
// few for each turn's framing. Rounded up, so the guess errs towards fitting less.
std::size_t estimate_tokens(const Turns& turns);

// The message an error answer carries (`error.message`, `error` as text, `message`,
// `detail`), or a short plain-text body as it is; empty when there is nothing readable.
// One line, valid UTF-8, at most a few hundred bytes.
std::string upstream_message(std::string_view body);

// `usage.completion_tokens`, when present.
std::optional<long long> completion_tokens(const nlohmann::json& answer);

// The reply text of a non-streamed answer (`choices[0].message.content`), or a reason why
// there is none.
struct CompletionText {
    std::string content;
    std::optional<long long> completion_tokens;
};
std::variant<CompletionText, std::string> read_completion(std::string_view body);

}  // namespace quelvio::service::openai
