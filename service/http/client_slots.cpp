/*
 * Counts open connections per client key under a mutex. take() hands out a move-only Slot whose
 * destructor gives its count back, and a moved-from Slot, with a null owner, releases nothing.
 */
#include "http/client_slots.hpp"

#include <utility>

namespace quelvio::service::http {

ClientSlots::Slot::Slot(ClientSlots& owner, std::string client)
    : m_owner(&owner), m_client(std::move(client)) {}

ClientSlots::Slot::Slot(Slot&& other) noexcept
    : m_owner(std::exchange(other.m_owner, nullptr)), m_client(std::move(other.m_client)) {}

ClientSlots::Slot::~Slot() {
    if (m_owner) m_owner->release(m_client);
}

std::optional<ClientSlots::Slot> ClientSlots::take(const std::string& client) {
    std::lock_guard lock(m_mutex);
    auto& open = m_open[client];
    if (open >= m_most) {
        // operator[] inserted a zero count; with a most of zero it is removed again so refused
        // clients leave no entry.
        if (open == 0) m_open.erase(client);
        return std::nullopt;
    }
    ++open;
    return Slot(*this, client);
}

void ClientSlots::release(const std::string& client) {
    std::lock_guard lock(m_mutex);
    const auto found = m_open.find(client);
    if (found != m_open.end() && --found->second == 0) m_open.erase(found);
}

}  // namespace quelvio::service::http
