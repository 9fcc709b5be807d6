#pragma once
// One POST over libcurl whose answer is read as it arrives, with the service's own limits:
// the answer must make progress (as the body handler judges it: bytes alone, such as
// keep-alive comments or whitespace, are not) at least every `idle_timeout`, and be over
// by `deadline`; a cancellation from any thread ends the transfer within a poll interval.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace quelvio::service::openai {

struct PostRequest {
    std::string url;
    std::string body;           // JSON
    std::string bearer;         // empty: no Authorization header
    bool event_stream = false;  // what the Accept header asks for
    // Longest wait from the start, and from each progress, for the next progress.
    std::chrono::milliseconds idle_timeout{60'000};
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

struct PostOutcome {
    enum class End {
        finished,       // the answer ended; see `status`
        stopped,        // the body handler returned false
        cancelled,      // the flag was set
        timed_out,      // no progress within the idle timeout
        past_deadline,  // the deadline came first
        failed,         // no answer or a broken one; `failure` says why
    };
    End end = End::failed;
    long status = 0;
    std::string error_body;  // the first bytes of a non-2xx answer
    std::string failure;     // the HTTP client's own text
};

// What the body handler makes of the bytes it was given.
enum class BodyStep {
    stop,        // end the transfer
    more,        // go on; nothing that counts as progress yet
    progressed,  // go on; the bytes completed something (a piece of text): the idle clock restarts
};

// The body of a 2xx answer goes to `on_body` piece by piece; a non-2xx answer's goes
// into `error_body` instead. What `on_body` throws is thrown again from `post`, outside
// libcurl's frames.
using BodyHandler = std::function<BodyStep(std::string_view bytes)>;

PostOutcome post(const PostRequest& request, const BodyHandler& on_body, const std::atomic<bool>& cancelled);

}  // namespace quelvio::service::openai
