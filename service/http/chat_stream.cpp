/*
 * Runs one backend generation on a worker thread and hands its output to the client thread as
 * server-sent event text. The worker's callback appends each piece to m_pending under m_mutex and
 * wakes the waiter, and generate() ends by storing the failure and setting m_finished. start()
 * waits for a first piece or an early failure, whole_reply() returns everything once finished, and
 * write_to() drains pending events until finished. m_cancelled is shared with the backend and the
 * cancellation registry.
 */
#include "http/chat_stream.hpp"

#include <exception>
#include <utility>

#include "core/sse.hpp"

namespace quelvio::service::http {

ChatStream::ChatStream(Backend& backend, Generation generation, Cancellations& cancellations,
                       std::chrono::milliseconds heartbeat)
    : m_backend(backend),
      m_generation(std::move(generation)),
      m_heartbeat(heartbeat),
      m_registration(cancellations, m_cancelled) {}

// The flag is set before the join so that a running generation is asked to end instead of being
// waited out.
ChatStream::~ChatStream() {
    m_cancelled = true;
    if (m_worker.joinable()) m_worker.join();
}

void ChatStream::generate() {
    std::optional<GenerationError> failure;
    try {
        failure = m_backend.generate(
            m_generation,
            [this](std::string_view piece) {
                std::lock_guard lock(m_mutex);
                m_pending += sse_delta(piece);
                m_produced = true;
                m_wake.notify_one();
                // The result tells the backend whether the client side or the registry has
                // cancelled.
                return !m_cancelled.load();
            },
            m_cancelled);
    } catch (const std::exception& error) {
        failure = GenerationError{GenerationError::Code::internal, error.what()};
    } catch (...) {
        failure = GenerationError{GenerationError::Code::internal, "the model failed"};
    }
    // The failure and m_finished change together under the lock, so whoever sees m_finished also
    // sees the final failure.
    std::lock_guard lock(m_mutex);
    m_failure = std::move(failure);
    m_finished = true;
    m_wake.notify_one();
}

std::optional<ServiceError> ChatStream::start(std::chrono::milliseconds wait) {
    if (!m_worker.joinable()) m_worker = std::thread([this] { generate(); });
    std::unique_lock lock(m_mutex);
    m_wake.wait_for(lock, wait, [this] { return m_produced || m_finished; });
    // Only a context overflow that produced nothing becomes an answer in place of a stream; other
    // failures reach the client as an error event.
    if (m_finished && !m_produced && m_failure && m_failure->code == GenerationError::Code::context_overflow)
        return generation_failure(*m_failure);
    return std::nullopt;
}

std::optional<std::string> ChatStream::whole_reply() {
    std::lock_guard lock(m_mutex);
    if (!m_finished) return std::nullopt;
    return std::exchange(m_pending, {}) + last_event();
}

std::string ChatStream::last_event() const {
    if (!m_failure) return sse_done();
    const auto failure = generation_failure(*m_failure);
    return sse_error(failure.code, failure.reason);
}

bool ChatStream::pump(const Writer& write) {
    if (!m_worker.joinable()) start(std::chrono::milliseconds(0));
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait_for(lock, m_heartbeat, [this] { return !m_pending.empty() || m_finished; });
        std::string out = std::exchange(m_pending, {});
        const bool finished = m_finished;
        // Unlocked while writing, so a slow client does not hold up the worker's callback.
        lock.unlock();
        if (out.empty() && !finished) out = sse_heartbeat();
        if (!out.empty() && !write(out)) {
            m_cancelled = true;
            return false;
        }
        if (finished) break;
        lock.lock();
    }
    // The failure was written before m_finished, under the lock, and is never written again.
    return write(last_event());
}

bool ChatStream::write_to(const Writer& write) noexcept {
    try {
        return pump(write);
    } catch (...) {
        m_cancelled = true;
        return false;
    }
}

}  // namespace quelvio::service::http
