#pragma once
// The bodies of POST /chat, POST /evaluate and POST /prepare, checked.
#include <optional>
#include <string>
#include <string_view>

#include "backend/backend.hpp"
#include "core/result.hpp"

namespace quelvio::service {

struct ChatRequest {
    Turns messages;  // a system turn only first; at least one other turn
};

struct EvaluateRequest {
    std::string text;  // the learner's turn without surrounding whitespace
    Turns context;     // the turns before it; never a system turn
};

struct PrepareRequest {
    std::optional<std::string> system_prompt;  // nothing: the default partner's
};

// Failures: 400 "invalid_json" when the body is not JSON, 400 "bad_request" with a reason
// naming the field otherwise.
Result<ChatRequest> parse_chat_request(std::string_view body);
Result<EvaluateRequest> parse_evaluate_request(std::string_view body);
// The body of POST /prepare: `{"messages":[{"role":"system","content":"…"}]}`, or no
// system turn (no body, `{}`, `"messages":[]`) for the default partner.
Result<PrepareRequest> parse_prepare_request(std::string_view body);

}  // namespace quelvio::service
