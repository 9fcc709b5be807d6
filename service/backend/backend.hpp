#pragma once
// The one seam between the HTTP side and a language model. The HTTP side builds the
// prompts and checks what comes back; a backend only turns turns into text.
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelvio::service {

struct Turn {
    std::string role;  // "system", "user" or "assistant"
    std::string content;
};
using Turns = std::vector<Turn>;

struct Generation {
    enum class Kind {
        chat,        // free text: the partner's reply
        evaluation,  // output constrained to the Evaluation JSON shape
    };
    Kind kind = Kind::chat;
    Turns messages;  // a system turn first, then the conversation
    int max_tokens = 512;
};

// Receives each piece of output (whole UTF-8 characters only) as it is produced.
// Returns false when nobody wants more: the backend stops as soon as it can.
using PieceSink = std::function<bool(std::string_view piece)>;

struct GenerationError {
    enum class Code {
        cancelled,         // the sink said stop, or `cancelled` was set
        context_overflow,  // even the system turn and the newest turn do not fit
        unavailable,       // the model is loading or failed to load
        upstream,          // the model server answered with an error
        timeout,           // the model server did not answer within the service's limit
        internal,
    };
    Code code = Code::internal;
    std::string message;  // plain text, fit to show a client
};

struct BackendHealth {
    std::string backend;                 // "llama" or "openai"
    std::string model;                   // file name or model name
    std::string state;                   // "loading", "ready" or "error"
    std::string error;                   // why, when state is "error"
    int active = 0;                      // generations running now
    long long tokens_generated = 0;      // since start, all generations together
    long long prompt_tokens = 0;         // tokens of the prompts read since start
    long long prompt_tokens_reused = 0;  // of those, tokens found in the cache and not read again
};

// What reading a standing prompt into the cache did.
struct Preparation {
    bool warmed = false;  // false: this backend keeps no cache, there was nothing to do
    long long prompt_tokens = 0;
    long long prompt_tokens_reused = 0;
    std::optional<GenerationError> error;
};

class Backend {
public:
    virtual ~Backend() = default;
    virtual BackendHealth health() const = 0;
    // Runs one generation to its end; blocks the calling thread meanwhile. Safe to call
    // from many threads at once. `cancelled` may be set from any thread.
    virtual std::optional<GenerationError> generate(const Generation& request, const PieceSink& on_piece,
                                                    const std::atomic<bool>& cancelled) = 0;
    // Reads a conversation's standing system prompt into the model's cache without
    // generating, so that the first reply under it only reads what follows. Blocks until it
    // is read. A backend without a cache of its own leaves this as it is.
    virtual Preparation prepare(const std::string& system_prompt, const std::atomic<bool>& cancelled) {
        (void)system_prompt;
        (void)cancelled;
        return {};
    }
};

}  // namespace quelvio::service
