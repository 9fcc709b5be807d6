#include "http/chat_stream.hpp"

#include <exception>
#include <thread>
#include <utility>

#include "core/sse.hpp"

namespace quelvio::service::http {

ChatStream::ChatStream(Backend& backend, Generation generation, Cancellations& cancellations,
                       std::chrono::milliseconds heartbeat)
    : m_backend(backend),
      m_generation(std::move(generation)),
      m_heartbeat(heartbeat),
      m_registration(cancellations, m_cancelled) {}

void ChatStream::generate() {
    std::optional<GenerationError> failure;
    try {
        failure = m_backend.generate(
            m_generation,
            [this](std::string_view piece) {
                std::lock_guard lock(m_mutex);
                m_pending += sse_delta(piece);
                m_wake.notify_one();
                return !m_cancelled.load();
            },
            m_cancelled);
    } catch (const std::exception& error) {
        failure = GenerationError{GenerationError::Code::internal, error.what()};
    } catch (...) {
        failure = GenerationError{GenerationError::Code::internal, "the model failed"};
    }
    std::lock_guard lock(m_mutex);
    m_failure = std::move(failure);
    m_finished = true;
    m_wake.notify_one();
}

bool ChatStream::pump(const Writer& write) {
    bool client_gone = false;
    {
        // The generation runs beside this thread, which stays free to notice a hang-up.
        std::jthread worker([this] { generate(); });
        try {
            std::unique_lock lock(m_mutex);
            for (;;) {
                m_wake.wait_for(lock, m_heartbeat, [this] { return !m_pending.empty() || m_finished; });
                std::string out = std::exchange(m_pending, {});
                const bool finished = m_finished;
                lock.unlock();
                if (out.empty() && !finished) out = sse_heartbeat();
                if (!out.empty() && !write(out)) {
                    client_gone = true;
                    m_cancelled = true;
                    break;
                }
                if (finished) break;
                lock.lock();
            }
        } catch (...) {
            m_cancelled = true;  // before the join below waits for the backend
            throw;
        }
    }  // joins the worker: the backend has seen the cancel flag and returned
    if (client_gone) return false;
    if (m_failure) {
        const auto failure = generation_failure(*m_failure);
        return write(sse_error(failure.code, failure.reason));
    }
    return write(sse_done());
}

bool ChatStream::write_to(const Writer& write) noexcept {
    try {
        return pump(write);
    } catch (...) {
        return false;
    }
}

}  // namespace quelvio::service::http
