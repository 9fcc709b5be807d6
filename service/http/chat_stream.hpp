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
#include <thread>

#include "backend/backend.hpp"
#include "core/result.hpp"
#include "http/cancellations.hpp"

namespace quelvio::service::http {

class ChatStream {
public:
    // Returns false when the client is gone.
    using Writer = std::function<bool(std::string_view bytes)>;

    ChatStream(Backend& backend, Generation generation, Cancellations& cancellations,
               std::chrono::milliseconds heartbeat);
    // Cancels a generation still running and waits for it.
    ~ChatStream();
    ChatStream(const ChatStream&) = delete;
    ChatStream& operator=(const ChatStream&) = delete;

    // Starts the generation on a thread of its own and waits up to `wait` for its first
    // piece. A conversation the backend refuses as too long for the context (it does so
    // before reading anything) comes back as the answer to give instead of a stream.
    std::optional<ServiceError> start(std::chrono::milliseconds wait);

    // When the generation has ended already: all of its events, to send as one body (a
    // stream begun now could be cut by a stopping server before its first write).
    std::optional<std::string> whole_reply();

    // Writes the generation's pieces, then `[DONE]` or an error event. While the model is
    // quiet a comment line goes out every `heartbeat`, so that a client that hung up is
    // noticed (its write fails) and the generation cancelled. Returns false when the client
    // went away. Starts the generation if start() did not. Never throws.
    bool write_to(const Writer& write) noexcept;

private:
    bool pump(const Writer& write);
    void generate();
    // `[DONE]`, or the error event of the failure; once the generation has finished.
    std::string last_event() const;

    Backend& m_backend;
    const Generation m_generation;
    const std::chrono::milliseconds m_heartbeat;
    std::atomic<bool> m_cancelled{false};
    Cancellations::Registration m_registration;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::string m_pending;    // events not yet written
    bool m_produced = false;  // a piece has come
    bool m_finished = false;
    std::optional<GenerationError> m_failure;
    std::thread m_worker;  // runs generate()
};

}  // namespace quelvio::service::http
