#pragma once
// The lines of the /chat event stream.
#include <string>
#include <string_view>

#include "backend/backend.hpp"
#include "core/result.hpp"

namespace quelvio::service {

// `data: {"delta":"…"}` and a blank line.
std::string sse_delta(std::string_view piece);
// `data: [DONE]` and a blank line: the reply is complete.
std::string sse_done();
// `event: error`, `data: {"error":…,"reason":…}` and a blank line.
std::string sse_error(const std::string& code, const std::string& reason);
// A comment line that clients skip; writing it finds out whether the client is still there.
std::string sse_heartbeat();

// How a failed generation is answered: status, code and reason.
ServiceError generation_failure(const GenerationError& error);

}  // namespace quelvio::service
