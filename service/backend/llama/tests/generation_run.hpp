#pragma once
#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "backend/backend.hpp"

namespace quelvio::service::test {

struct Outcome {
    std::optional<GenerationError> error;
    std::string text;
    int pieces = 0;
};

// Runs one generation to its end; `more` sees the text so far and may say stop.
inline Outcome run(Backend& backend, Generation request,
                   const std::function<bool(const std::string&)>& more = {},
                   const std::atomic<bool>* cancelled = nullptr) {
    static const std::atomic<bool> never{false};
    Outcome outcome;
    outcome.error = backend.generate(
        request,
        [&](std::string_view piece) {
            outcome.text += piece;
            ++outcome.pieces;
            return more ? more(outcome.text) : true;
        },
        cancelled ? *cancelled : never);
    return outcome;
}

}  // namespace quelvio::service::test
