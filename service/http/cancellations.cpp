/*
 * Keeps the registered cancel flags in a set under one mutex: registrations add and remove their
 * own flag, and cancel_all sets each listed one.
 */
#include "http/cancellations.hpp"

namespace quelvio::service::http {

Cancellations::Registration::Registration(Cancellations& owner, std::atomic<bool>& flag)
    : m_owner(owner), m_flag(flag) {
    std::lock_guard lock(m_owner.m_mutex);
    m_owner.m_flags.insert(&m_flag);
    // Read under the same lock cancel_all takes, so a flag registered after shutdown began starts
    // out set.
    if (m_owner.m_cancelled) m_flag = true;
}

Cancellations::Registration::~Registration() {
    std::lock_guard lock(m_owner.m_mutex);
    m_owner.m_flags.erase(&m_flag);
}

void Cancellations::cancel_all() {
    std::lock_guard lock(m_mutex);
    m_cancelled = true;
    for (auto* flag : m_flags) *flag = true;
}

}  // namespace quelvio::service::http
