#pragma once
// What the model is asked: the conversation partner and the evaluator.
#include <string_view>

#include "backend/backend.hpp"
#include "core/requests.hpp"

namespace quelvio::service {

// The partner the service plays when the client sends no system turn.
std::string_view default_partner_prompt();
std::string_view evaluator_prompt();

// The request's turns, with the default partner first when it brings no system turn.
Generation chat_generation(const ChatRequest& request);

// The evaluator's system turn, then one user turn with the recent context and the text.
Generation evaluation_generation(const EvaluateRequest& request);

}  // namespace quelvio::service
