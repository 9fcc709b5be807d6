#pragma once
// The cancel flags of the generations running now, so that stopping the service ends them
// instead of waiting for each to finish.
#include <atomic>
#include <mutex>
#include <unordered_set>

namespace quelvio::service::http {

class Cancellations {
public:
    // Keeps `flag` on the list while it lives.
    class Registration {
    public:
        Registration(Cancellations& owner, std::atomic<bool>& flag);
        ~Registration();
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;

    private:
        Cancellations& m_owner;
        std::atomic<bool>& m_flag;
    };

    // Sets every listed flag, and every flag added from now on.
    void cancel_all();

private:
    std::mutex m_mutex;
    std::unordered_set<std::atomic<bool>*> m_flags;
    bool m_cancelled = false;
};

}  // namespace quelvio::service::http
