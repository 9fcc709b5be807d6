#pragma once
// One chat reply, from the backend to the client as server-sent events.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/backend.hpp"
#include "http/cancellations.hpp"

namespace quelvio::service::http {

class ChatStream {
public:
    // Returns false when the client is gone.
    using Writer = std::function<bool(std::string_view bytes)>;

    ChatStream(Backend& backend, Generation generation, Cancellations& cancellations,
               std::chrono::milliseconds heartbeat);

    // Runs the generation and writes its pieces, then `[DONE]` or an error event. While the
    // model is quiet a comment line goes out every `heartbeat`, so that a client that hung
    // up is noticed (its write fails) and the generation cancelled. Returns false when the
    // client went away. Never throws.
    bool write_to(const Writer& write) noexcept;

private:
    bool pump(const Writer& write);
    void generate();

    Backend& m_backend;
    const Generation m_generation;
    const std::chrono::milliseconds m_heartbeat;
    std::atomic<bool> m_cancelled{false};
    Cancellations::Registration m_registration;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::string m_pending;  // events not yet written
    bool m_finished = false;
    std::optional<GenerationError> m_failure;
};

}  // namespace quelvio::service::http
