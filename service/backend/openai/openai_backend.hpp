#pragma once
// A backend that hands generation to any server speaking the OpenAI chat-completions
// protocol (a hosted API, or a model server on another machine of the same network).
#include <memory>
#include <string>

#include "backend/backend.hpp"

namespace quelvio::service {

struct OpenAiOptions {
    std::string base_url;  // e.g. http://127.0.0.1:8000/v1 ; requests go to base_url + "/chat/completions"
    std::string model;
    std::string api_key;  // empty: no Authorization header
    // How evaluations ask for JSON: `on` always sends the Evaluation schema, `off` never
    // asks for JSON, `auto` steps down (schema, JSON object, nothing) when refused.
    enum class JsonSchema { auto_, on, off } json_schema = JsonSchema::auto_;
    // Longest wait for the first piece of text and between pieces (for an evaluation, which
    // is not streamed, for the whole answer); bytes that carry no text do not count.
    int timeout_seconds = 60;
    int total_timeout_seconds = 180;  // longest one reply or one evaluation may take
    int context_tokens = 4096;        // the context assumed when cutting turns
};

// Never fails: options it cannot use make a backend whose health is "error" with the
// reason, and whose generations answer `unavailable`.
std::unique_ptr<Backend> make_openai_backend(const OpenAiOptions& options);

}  // namespace quelvio::service
