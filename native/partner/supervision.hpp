#pragma once
// Keeping the service on this computer answering: how often it may be started again after
// it died or stopped answering, and the last words of its log for the learner when it
// keeps failing.

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <string>

namespace quelvio {

// At most `most` restarts within any `window`: a service that keeps dying or hanging is
// not started again and again (each start reads a gigabyte model), and the learner is
// told instead.
class RestartBudget {
public:
    using Clock = std::chrono::steady_clock;

    RestartBudget(std::size_t most, Clock::duration window) : m_most(most), m_window(window) {}

    // Spends one restart at `now`; false, spending nothing, when `most` were spent within
    // the window before it.
    bool take(Clock::time_point now);

    std::size_t most() const { return m_most; }
    Clock::duration window() const { return m_window; }

private:
    std::size_t m_most;
    Clock::duration m_window;
    std::deque<Clock::time_point> m_spent;
};

// The service's last words in its log: the last line that says something and that the
// application did not write itself (its lines begin "--- "), at most `max_bytes`, cut at a
// character and repaired to valid UTF-8, read from the file's end; empty when there is none.
std::string last_log_line(const std::filesystem::path& log, std::size_t max_bytes = 300);

}  // namespace quelvio
