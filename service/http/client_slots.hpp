#pragma once
// How many connections each client has open, with a most per client, so that one address
// cannot hold every thread of the server.
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace quelvio::service::http {

class ClientSlots {
public:
    // One open connection of a client, counted while it lives.
    class Slot {
    public:
        Slot(Slot&& other) noexcept;
        Slot& operator=(Slot&&) = delete;
        Slot(const Slot&) = delete;
        ~Slot();

    private:
        friend class ClientSlots;
        Slot(ClientSlots& owner, std::string client);
        ClientSlots* m_owner;
        std::string m_client;
    };

    explicit ClientSlots(std::size_t most_per_client) : m_most(most_per_client) {}

    // A slot for one more connection of `client`, or nothing when it has its most open.
    std::optional<Slot> take(const std::string& client);

private:
    void release(const std::string& client);

    const std::size_t m_most;
    std::mutex m_mutex;
    std::unordered_map<std::string, std::size_t> m_open;  // clients with none are removed
};

}  // namespace quelvio::service::http
