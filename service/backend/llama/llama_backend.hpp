#pragma once
#include <memory>
#include <string>

#include "backend/backend.hpp"

namespace quelvio::service {

struct LlamaOptions {
    std::string model_path;
    int threads = 0;     // 0: the machine's physical cores
    int context = 4096;  // tokens per sequence, prompt and reply together
    int parallel = 4;    // sequences decoded together
};

// Returns at once; the model loads on a thread of its own. health() says "loading" until
// then, and "ready" or "error" afterwards.
std::unique_ptr<Backend> make_llama_backend(const LlamaOptions& options);

// How the engine has batched so far, for tests and benchmarks; zeros for other backends.
struct LlamaFigures {
    int most_sequences_in_one_decode = 0;
    long long decodes = 0;
};
LlamaFigures llama_figures(const Backend& backend);

}  // namespace quelvio::service
