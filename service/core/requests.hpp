#pragma once
// The bodies of POST /chat and POST /evaluate, checked.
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

// Failures: 400 "invalid_json" when the body is not JSON, 400 "bad_request" with a reason
// naming the field otherwise.
Result<ChatRequest> parse_chat_request(std::string_view body);
Result<EvaluateRequest> parse_evaluate_request(std::string_view body);

}  // namespace quelvio::service
