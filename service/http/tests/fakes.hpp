/*
 * Provides a Backend whose generations follow the public script fields, and an Authenticator with
 * one accepted header and a few fixed sign-in routes, for tests of the HTTP server. FakeBackend
 * records each generation and preparation under one mutex and signals m_changed on every change.
 * Tests can therefore wait, with a bound, for starts, cancellations or concurrency instead of
 * sleeping. The script fields are read without the lock, so they are to be set before any
 * generation starts.
 */
#pragma once
// Stand-ins for a model and a sign-in, scripted by each test.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "auth/authenticator.hpp"
#include "backend/backend.hpp"

namespace quelvio::service::testing {

class FakeBackend : public Backend {
public:
    // The script of every generation: these pieces, then `failure` (or success).
    std::vector<std::string> pieces;
    // Returned after all pieces when not holding; nullopt means success.
    std::optional<GenerationError> failure;
    std::chrono::milliseconds piece_delay{0};
    bool hold_until_cancelled = false;  // after the pieces, a model that goes on and on
    bool throw_instead = false;
    // Compared with the peak, not the current count: with 2, the first generation waits until a
    // second one arrives, and after that none wait; each wait also gives up after 5 seconds.
    int wait_for_concurrent = 0;  // hold each generation until this many have run at once
    // What prepare() answers: nothing (a backend without a cache) or these counts.
    std::optional<Preparation> preparation;

    void set_state(std::string state, std::string error = "") {
        std::lock_guard lock(m_mutex);
        m_health.state = std::move(state);
        m_health.error = std::move(error);
    }

    BackendHealth health() const override {
        std::lock_guard lock(m_mutex);
        return m_health;
    }

    std::optional<GenerationError> generate(const Generation& request, const PieceSink& on_piece,
                                            const std::atomic<bool>& cancelled) override {
        std::unique_lock lock(m_mutex);
        m_requests.push_back(request);
        ++m_health.active;
        // Counting active and peak before the wait lets concurrent calls release each other;
        // notify_all wakes both waiting generations and waiting tests.
        m_peak_active = std::max(m_peak_active, m_health.active);
        m_changed.notify_all();
        m_changed.wait_for(lock, std::chrono::seconds(5),
                           [&] { return m_peak_active >= wait_for_concurrent; });
        // The lock is released while running, so delays and the held loop block neither other
        // generations nor the tests' queries.
        lock.unlock();
        auto result = run(on_piece, cancelled);
        lock.lock();
        --m_health.active;
        // Only cancelled results count, and run reports a sink that returned false as cancelled
        // too.
        if (result && result->code == GenerationError::Code::cancelled) ++m_cancellations;
        ++m_finished;
        m_changed.notify_all();
        return result;
    }

    Preparation prepare(const std::string& system_prompt, const std::atomic<bool>&) override {
        std::lock_guard lock(m_mutex);
        m_prepared.push_back(system_prompt);
        return preparation.value_or(Preparation{});
    }

    std::vector<std::string> prepared() const {
        std::lock_guard lock(m_mutex);
        return m_prepared;
    }

    std::vector<Generation> requests() const {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

    // Waits (boundedly) until `count` generations have ended by cancellation.
    bool wait_cancelled(int count = 1, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_cancellations >= count; });
    }

    bool wait_started(int count = 1, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return static_cast<int>(m_requests.size()) >= count; });
    }

    // The most generations that ran at the same time.
    int peak_active() const {
        std::lock_guard lock(m_mutex);
        return m_peak_active;
    }

    int cancellations() const {
        std::lock_guard lock(m_mutex);
        return m_cancellations;
    }

private:
    std::optional<GenerationError> run(const PieceSink& on_piece, const std::atomic<bool>& cancelled) {
        const GenerationError stopped{GenerationError::Code::cancelled, "cancelled"};
        // Throws before any piece reaches the sink.
        if (throw_instead) throw std::runtime_error("the fake model broke");
        for (const auto& piece : pieces) {
            if (piece_delay.count() > 0) std::this_thread::sleep_for(piece_delay);
            // Cancellation is checked after each delay and before each piece, and a sink returning
            // false ends the generation the same way.
            if (cancelled || !on_piece(piece)) return stopped;
        }
        if (hold_until_cancelled) {
            // Bounded at 10 seconds, after which the generation ends as a success if it was still
            // not cancelled.
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!cancelled && std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return cancelled ? std::optional(stopped) : std::nullopt;
        }
        return failure;
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    // The health starts in the ready state with no generation active.
    BackendHealth m_health{"fake", "tiny.gguf", "ready", "", 0, 42};
    std::vector<Generation> m_requests;
    std::vector<std::string> m_prepared;
    int m_cancellations = 0;
    int m_finished = 0;
    int m_peak_active = 0;
};

class FakeAuthenticator : public auth::Authenticator {
public:
    static constexpr const char* good_header = "Bearer good-token";

    bool allows(std::string_view authorization_header) const override {
        // Only the exact header text is accepted, so any other value, including an empty one, is
        // refused.
        return authorization_header == good_header;
    }
    auth::OfferedProviders providers() const override { return {false, true, false}; }
    void handle(const HttpRequest& request, HttpResponse& response) override {
        if (request.method == "GET" && request.path == "/auth/ping") {
            response.set_content(R"({"pong":true})", "application/json");
        } else if (request.method == "POST" && request.path == "/auth/google/callback") {
            response.set_content("signed in", "text/plain");
        } else if (request.path == "/auth/echo") {
            // What reached the sign-in, as it saw it.
            nlohmann::json params = nlohmann::json::array();
            for (const auto& [name, value] : request.params) params.push_back({name, value});
            const nlohmann::json seen = {
                {"method", request.method}, {"path", request.path},
                {"params", params},         {"forwardedFor", request.last_header("x-forwarded-for")},
                {"body", request.body},     {"client", request.client_address}};
            response.status = 201;
            response.set_header("X-Echo", "first");
            response.set_header("Cache-Control", "no-store");
            response.set_content(seen.dump(), "application/json");
        } else {
            // Any other path or method answers 404 with no body.
            response.status = 404;
        }
    }
};

}  // namespace quelvio::service::testing
