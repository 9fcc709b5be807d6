#pragma once
// A worker pool for tests and benchmarks: one thread per job, all joined when the
// pool goes, so no job outlives what it uses.

#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/dispatcher.hpp"

namespace quelvio::testing {

class ThreadPool : public WorkerPool {
public:
    ThreadPool() = default;
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    // Jobs may start further jobs until they are all joined.
    ~ThreadPool() override {
        for (;;) {
            std::vector<std::thread> threads;
            {
                std::lock_guard lock(m_mutex);
                threads.swap(m_threads);
            }
            if (threads.empty()) return;
            for (auto& thread : threads) thread.join();
        }
    }

    void run(std::function<void()> work) override {
        std::lock_guard lock(m_mutex);
        m_threads.emplace_back(std::move(work));
    }

private:
    std::mutex m_mutex;
    std::vector<std::thread> m_threads;
};

}  // namespace quelvio::testing
