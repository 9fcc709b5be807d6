#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "backend/backend.hpp"

namespace quelvio::service {

struct LlamaOptions {
    std::string model_path;
    int threads = 0;     // 0: the machine's physical cores
    int context = 4096;  // tokens per sequence, prompt and reply together
    int parallel = 4;    // sequences decoded together
    // Keep each sequence's cache after its request and reuse the longest shared beginning;
    // off clears it when a request ends (and nothing is read ahead or saved).
    bool prompt_cache = true;
    enum class ReplyFirst { automatic, on, off };
    // on: evaluations wait while a reply is read or written; automatic: on below 4 threads.
    ReplyFirst reply_first = ReplyFirst::automatic;
    std::string state_dir = {};  // where finished conversations are saved; empty: nowhere
    std::uint64_t state_max_bytes = 512ULL << 20;
    bool read_standing_prompts = true;  // read the partner's and the evaluator's prompts at load
    bool greedy_sampling = false;       // tests: the likeliest token every time
};

// Returns at once; the model loads on a thread of its own. health() says "loading" until
// then, and "ready" or "error" afterwards.
std::unique_ptr<Backend> make_llama_backend(const LlamaOptions& options);

// How the engine has batched so far, for tests and benchmarks; zeros for other backends.
struct LlamaFigures {
    int most_sequences_in_one_decode = 0;
    long long decodes = 0;
    long long decodes_with_chat_and_evaluation = 0;
    long long states_restored = 0;                 // sequences read back from the state folder
    int standing_prompts_pending = 0;              // standing prompts still to be read into the cache
    bool reply_first = false;                      // as resolved at load
    int most_background_tokens_in_one_decode = 0;  // prompt tokens of an evaluation or standing prompt
    long long after_reply_reads = 0;  // finished replies whose following turn start was read ahead
};
LlamaFigures llama_figures(const Backend& backend);

}  // namespace quelvio::service
