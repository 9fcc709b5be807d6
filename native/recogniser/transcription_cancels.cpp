/*
 * Pairs cancels with transcriptions by id under one mutex: each Running is listed in m_running
 * while it lives and, when built, consumes one remembered cancel of its id; cancel flags every
 * running match, else remembers the id.
 */
#include "recogniser/transcription_cancels.hpp"

#include <algorithm>

namespace quelvio {

TranscriptionCancels::Running::Running(TranscriptionCancels& cancels, std::string id)
    : m_cancels(cancels), m_id(std::move(id)) {
    std::lock_guard lock(m_cancels.m_mutex);
    auto& early = m_cancels.m_early;
    if (auto it = std::find(early.begin(), early.end(), m_id); it != early.end()) {
        early.erase(it);
        m_cancelled = true;
    }
    m_cancels.m_running.push_back(this);
}

TranscriptionCancels::Running::~Running() {
    std::lock_guard lock(m_cancels.m_mutex);
    std::erase(m_cancels.m_running, this);
}

void TranscriptionCancels::cancel(const std::string& id) {
    std::lock_guard lock(m_mutex);
    bool found = false;
    for (Running* running : m_running) {
        if (running->m_id != id) continue;
        running->m_cancelled = true;
        found = true;
    }
    if (found) return;
    // Unmatched ids wait for a later start; the 65th one pushes out the oldest.
    m_early.push_back(id);
    if (m_early.size() > remembered_early) m_early.pop_front();
}

}  // namespace quelvio
