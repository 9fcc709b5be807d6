#pragma once
// The application as native tests see it: a data folder the test chooses and every
// event a command emits, kept in order from whichever thread emitted it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <iomanip>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/command.hpp"

namespace quelvio::testing {

struct RecordedEvent {
    std::string name;
    std::string payload;

    bool operator==(const RecordedEvent&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const RecordedEvent& event) {
    return out << std::quoted(event.name) << ": " << std::quoted(event.payload);
}

class RecordingApp : public AppHandle {
public:
    explicit RecordingApp(std::filesystem::path dir = {}) : m_dir(std::move(dir)) {}

    std::filesystem::path data_dir() const override {
        std::lock_guard lock(m_mutex);
        return m_dir;
    }

    void set_data_dir(std::filesystem::path dir) {
        std::lock_guard lock(m_mutex);
        m_dir = std::move(dir);
    }

    // The event is kept even when the delivery then fails, as it would have been sent.
    void emit(std::string_view event, std::string payload) override {
        {
            std::lock_guard lock(m_mutex);
            m_events.push_back({std::string(event), std::move(payload)});
        }
        m_changed.notify_all();
        if (throw_on_emit) throw std::runtime_error("the window has gone");
    }

    // False when fewer than `count` events came within the time; the bound keeps a
    // broken build from hanging the test.
    bool wait_for_events(std::size_t count, std::chrono::milliseconds within = std::chrono::seconds(10)) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, within, [&] { return m_events.size() >= count; });
    }

    std::vector<RecordedEvent> events() const {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

    // Makes every later emit throw, as a delivery to a window that has gone does.
    std::atomic<bool> throw_on_emit{false};

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::filesystem::path m_dir;
    std::vector<RecordedEvent> m_events;
};

}  // namespace quelvio::testing
