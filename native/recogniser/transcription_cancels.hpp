#pragma once
// Which transcriptions the page has cancelled, by the id it gave them.
//
// A cancel finds its transcription running (its flag is raised, and the recogniser stops
// at its next check) or not yet started: then it is remembered, and the call with that
// id is refused when it starts. Ids are the page's own and never reused, so a cancel of
// an id that never comes (or has already finished) is harmless; only the latest
// `remembered_early` of those are kept.

#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace quelvio {

class TranscriptionCancels {
public:
    static constexpr std::size_t remembered_early = 64;

    // One transcription with an id, registered for as long as it lives.
    class Running {
    public:
        Running(TranscriptionCancels& cancels, std::string id);
        ~Running();
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;

        // Safe from any thread, and cheap: the recogniser asks between its steps.
        bool cancelled() const { return m_cancelled.load(std::memory_order_relaxed); }

    private:
        friend class TranscriptionCancels;
        TranscriptionCancels& m_cancels;
        std::string m_id;
        std::atomic<bool> m_cancelled{false};
    };

    void cancel(const std::string& id);

private:
    std::mutex m_mutex;
    std::vector<Running*> m_running;
    std::deque<std::string> m_early;  // oldest first
};

}  // namespace quelvio
