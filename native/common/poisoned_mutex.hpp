#pragma once
// A poisoned mutex: a mutex around a value whose guard leaves a permanent failure mark when its
// holder ends by an exception: the value may be half-changed, so later users
// are told instead of silently trusting it.

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace quelvio {

template <class T>
class PoisonedMutex {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : m_owner(std::exchange(other.m_owner, nullptr)),
              m_lock(std::move(other.m_lock)),
              m_exceptions_at_entry(other.m_exceptions_at_entry) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

        ~Guard() {
            if (m_owner && std::uncaught_exceptions() > m_exceptions_at_entry)
                m_owner->m_failed.store(true, std::memory_order_release);
        }

        T& operator*() const { return m_owner->m_value; }
        T* operator->() const { return &m_owner->m_value; }

        // Marks the lock by hand, for a holder that ends abnormally without throwing.
        void mark_failed() const { m_owner->m_failed.store(true, std::memory_order_release); }

    private:
        friend class PoisonedMutex;
        Guard(PoisonedMutex* owner, std::unique_lock<std::mutex> lock)
            : m_owner(owner), m_lock(std::move(lock)), m_exceptions_at_entry(std::uncaught_exceptions()) {}

        PoisonedMutex* m_owner;
        std::unique_lock<std::mutex> m_lock;
        int m_exceptions_at_entry;
    };

    PoisonedMutex() = default;
    explicit PoisonedMutex(T value) : m_value(std::move(value)) {}

    Guard lock() { return Guard(this, std::unique_lock<std::mutex>(m_mutex)); }

    std::optional<Guard> try_lock() {
        std::unique_lock<std::mutex> lock(m_mutex, std::try_to_lock);
        if (!lock.owns_lock()) return std::nullopt;
        return Guard(this, std::move(lock));
    }

    bool failed() const { return m_failed.load(std::memory_order_acquire); }

private:
    std::mutex m_mutex;
    std::atomic<bool> m_failed{false};
    T m_value{};
};

}  // namespace quelvio
