#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "backend/llama/llama_backend.hpp"

namespace quelvio::service::test {

inline const std::string tiny_gguf = QUELVIO_TINY_GGUF;

// Waits (at most 30 s) until the backend has left "loading".
inline BackendHealth settled(const Backend& backend) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    BackendHealth health = backend.health();
    while (health.state == "loading" && std::chrono::steady_clock::now() < deadline) {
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
