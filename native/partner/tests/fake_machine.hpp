/*
 * Stands in for the platform under a Partner: machine() returns a PartnerMachine whose three
 * callbacks record each request and answer from this object's fields. Each child that starts gets
 * a FakeChildState, shared by the FakeChild the partner owns and by the test, which reaches it
 * through children() and can end it with end(). One mutex guards the recorded specs, children and
 * probes. lines_for runs while that mutex is held, but health runs after it is released. The
 * callbacks capture this, so the FakeMachine must outlive every Partner built on its machine().
 */
#pragma once
// A machine for the partner's tests: children that say what a test scripts and end when
// told, a health answer chosen per call, and numbered secrets.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "partner/partner.hpp"

namespace quelvio::testing {

// What one fake child does and what was done to it; shared between the child and the test.
struct FakeChildState {
    // This one mutex guards every field below; changed wakes a read_line that waits for a line or
    // for the end.
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> lines;  // printed at once, in order
    // Cleared by end() or by the first stop() and never set again, so a child that has ended stays
    // ended.
    bool running = true;
    std::string exit_text;
    // Counts only stop() calls that find the child running, so a repeated stop, or a stop after
    // end(), leaves the count unchanged.
    int stops = 0;
    int id = 0;

    // Ends the child from the test's side, as a crash would; unlike stop() it does not add to
    // stops, and a later call overwrites exit_text.
    void end(std::string text) {
        {
            std::lock_guard lock(mutex);
            running = false;
            exit_text = std::move(text);
        }
        // Notified after the lock is released, so a woken read_line can take the mutex at once.
        changed.notify_all();
    }
    bool is_running() {
        std::lock_guard lock(mutex);
        return running;
    }
    int stop_count() {
        std::lock_guard lock(mutex);
        return stops;
    }
};

class FakeChild final : public platform::ChildProcess {
public:
    explicit FakeChild(std::shared_ptr<FakeChildState> state) : m_state(std::move(state)) {}
    // Stopping without a wait on destruction means a child also ends when its owner drops it.
    ~FakeChild() override { stop(std::chrono::milliseconds(0)); }

    std::optional<std::string> read_line(std::chrono::milliseconds limit) override {
        std::unique_lock lock(m_state->mutex);
        // Returns early for a queued line or an ended child; lines queued before the end are still
        // handed out one per call, and nullopt comes on timeout or once an ended child has none
        // left.
        m_state->changed.wait_for(lock, limit, [&] { return !m_state->lines.empty() || !m_state->running; });
        if (m_state->lines.empty()) return std::nullopt;
        std::string line = std::move(m_state->lines.front());
        m_state->lines.pop_front();
        return line;
    }
    bool running() override { return m_state->is_running(); }
    std::string exit_text() override {
        std::lock_guard lock(m_state->mutex);
        return m_state->exit_text;
    }
    void stop(std::chrono::milliseconds) override {
        {
            std::lock_guard lock(m_state->mutex);
            if (!m_state->running) return;
            m_state->running = false;
            // Marks the end as a stop, so it is told apart from whatever text end() was given.
            m_state->exit_text = "signal 15";
            ++m_state->stops;
        }
        m_state->changed.notify_all();
    }
    int id() const override { return m_state->id; }

private:
    std::shared_ptr<FakeChildState> m_state;
};

class FakeMachine {
public:
    // Lines the next children print; by default each prints a listening line of its own port.
    std::function<std::vector<std::string>(int start)> lines_for = [](int start) {
        // Start 0 prints port 40000 and start 1 prints 40001, which are the endpoints the partner
        // tests expect.
        return std::vector<std::string>{"listening http://127.0.0.1:" + std::to_string(40000 + start)};
    };
    // The health answer of each probe, counted over the whole test.
    std::function<HealthAnswer(int probe)> health = [](int) {
        return HealthAnswer{HealthAnswer::State::ready, ""};
    };
    std::string start_error;  // when set, starting fails with it

    PartnerMachine machine() {
        PartnerMachine machine;
        // Every request is kept in m_specs, even one refused through start_error, but only
        // successful starts grow m_children, so start numbers and ids count successes only.
        machine.start_child = [this](const platform::ChildSpec& spec) {
            platform::StartedChild started;
            std::lock_guard lock(m_mutex);
            m_specs.push_back(spec);
            if (!start_error.empty()) {
                started.error = start_error;
                return started;
            }
            auto state = std::make_shared<FakeChildState>();
            const int start = static_cast<int>(m_children.size());
            // The first child gets id 1000, which is what service_id() reports in the tests.
            state->id = 1000 + start;
            // lines_for runs while m_mutex is held, so it must not call specs(), children() or
            // probes().
            for (auto& line : lines_for(start)) state->lines.push_back(line);
            m_children.push_back(state);
            started.child = std::make_unique<FakeChild>(state);
            return started;
        };
        machine.probe_health = [this](const std::string& base_url, std::chrono::milliseconds) {
            // The probe number is the 0-based index of this call among all probes of this machine,
            // e.g. 0, 1, 2 for the first three.
            int probe;
            {
                std::lock_guard lock(m_mutex);
                m_probed.push_back(base_url);
                probe = static_cast<int>(m_probed.size()) - 1;
            }
            // Called after the lock is released, so a health script may call children() and end a
            // child without blocking on m_mutex.
            return health(probe);
        };
        machine.new_secret = [this]() -> std::optional<std::string> {
            // Counted without the mutex; the first secret is "secret-1".
            return "secret-" + std::to_string(++m_secrets);
        };
        return machine;
    }

    // Returns copies taken under the lock, so a test can read them while the partner is still
    // running.
    std::vector<platform::ChildSpec> specs() {
        std::lock_guard lock(m_mutex);
        return m_specs;
    }
    std::vector<std::shared_ptr<FakeChildState>> children() {
        std::lock_guard lock(m_mutex);
        return m_children;
    }
    int probes() {
        std::lock_guard lock(m_mutex);
        return static_cast<int>(m_probed.size());
    }

private:
    std::mutex m_mutex;
    std::vector<platform::ChildSpec> m_specs;
    std::vector<std::shared_ptr<FakeChildState>> m_children;
    std::vector<std::string> m_probed;
    // Atomic because new_secret does not take m_mutex.
    std::atomic<int> m_secrets{0};
};

}  // namespace quelvio::testing
