#pragma once
// The HTTP library's server with the service's own handling of each connection: a most of
// connections open per client address, a deadline for each whole request, and, for a
// handler that must watch its client, the connection the calling thread serves.
#include <httplib.h>

#include <chrono>
#include <cstddef>

#include "auth/client_address.hpp"
#include "http/client_slots.hpp"
#include "http/connection_stream.hpp"

namespace quelvio::service::http {

struct ConnectionLimits {
    // A request's line, headers and body must all have arrived this long after its first
    // byte; each read also waits at most this long.
    std::chrono::milliseconds request_timeout{10'000};
    // Connections one client address may have open at once (IPv6: one /64).
    std::size_t per_client = 16;
    // Peers whose connections carry many clients (reverse proxies): not counted.
    auth::TrustedProxies uncounted;
};

class Listener : public httplib::Server {
public:
    explicit Listener(ConnectionLimits limits);

    // The connection the calling thread is serving, while it serves one; else null.
    static const ConnectionStream* current_connection();

private:
    bool process_and_close_socket(::socket_t socket) override;
    // The requests of one connection, one after another, as long as it is kept open.
    bool serve(ConnectionStream& stream, const Endpoint& peer, const Endpoint& local);
    // Waits up to the keep-alive time for the next request's first byte.
    bool next_request_arrives(int socket) const;

    const ConnectionLimits m_limits;
    ClientSlots m_slots;
};

}  // namespace quelvio::service::http
