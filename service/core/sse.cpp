/*
 * Formats the server-sent event frames of the chat stream, each closed by a blank line, and turns
 * a failed generation into a client error. Delta and error payloads go through the JSON
 * serialisers, so quotes, newlines and stray bytes in a piece stay on one data line.
 */
#include "core/sse.hpp"

#include "core/evaluation.hpp"

namespace quelvio::service {

std::string sse_delta(std::string_view piece) {
    return "data: " + to_json_text(nlohmann::json{{"delta", piece}}) + "\n\n";
}

std::string sse_done() { return "data: [DONE]\n\n"; }

std::string sse_error(const std::string& code, const std::string& reason) {
    return "event: error\ndata: " + error_body(code, reason) + "\n\n";
}

std::string sse_heartbeat() { return ": keep-alive\n\n"; }

ServiceError generation_failure(const GenerationError& error) {
    using Code = GenerationError::Code;
    // The model's own message wins; the fixed text is used only when that message is empty.
    auto with = [&](int status, std::string code, std::string fallback) {
        return ServiceError{status, std::move(code),
                            error.message.empty() ? std::move(fallback) : error.message};
    };
    switch (error.code) {
        case Code::cancelled:
            return with(503, "unavailable", "the generation was cancelled");
        case Code::context_overflow:
            return with(413, "context_overflow", "the conversation does not fit into the model's context");
        case Code::unavailable:
            return with(503, "unavailable", "the model is not ready");
        case Code::upstream:
            return with(502, "upstream", "the model server answered with an error");
        case Code::timeout:
            return with(504, "timeout", "the model server did not answer in time");
        // Internal, and any value outside the listed codes, falls through to the 500 answer after
        // the switch.
        case Code::internal:
            break;
    }
    return with(500, "internal", "the model failed");
}

}  // namespace quelvio::service
