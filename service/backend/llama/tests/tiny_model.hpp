#pragma once
#include <llama-cpp.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "backend/llama/llama_backend.hpp"

namespace quelvio::service::test {

inline const std::string tiny_gguf = QUELVIO_TINY_GGUF;
// Same vocabulary and template, but what it writes depends on the whole context (and it
// may end a reply early): for comparing greedy answers.
inline const std::string lively_gguf = QUELVIO_LIVELY_GGUF;
// Same vocabulary and template; every reply is " a." and then ends by itself.
inline const std::string ending_gguf = QUELVIO_ENDING_GGUF;

// The tiny model's vocabulary alone: to tokenise as the backend does.
inline llama_model_ptr tiny_vocab() {
    llama_backend_init();
    llama_model_params params = llama_model_default_params();
    params.vocab_only = true;
    return llama_model_ptr(llama_model_load_from_file(tiny_gguf.c_str(), params));
}

// Waits (at most 30 s) until the backend has left "loading" and has read its standing
// prompts, so that what a test counts is its own.
inline BackendHealth settled(const Backend& backend) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    BackendHealth health = backend.health();
    while ((health.state == "loading" || llama_figures(backend).standing_prompts_pending > 0) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        health = backend.health();
    }
    return health;
}

inline std::unique_ptr<Backend> ready_backend(LlamaOptions options = {}) {
    if (options.model_path.empty()) options.model_path = tiny_gguf;
    if (options.threads == 0) options.threads = 1;
    auto backend = make_llama_backend(options);
    settled(*backend);
    return backend;
}

}  // namespace quelvio::service::test
