#pragma once
// The practice service's health answer, as far as starting it needs: is the model
// loaded, still loading, or did loading fail.

#include <chrono>
#include <string>
#include <string_view>

namespace quelvio {

struct HealthAnswer {
    enum class State { unreachable, loading, ready, failed };
    State state = State::unreachable;
    std::string error;  // why loading failed, or why nothing usable answered

    bool operator==(const HealthAnswer&) const = default;
};

// Reads one answer of GET /health. Any status but 200, or a body that is not a JSON
// object, counts as not ready yet.
HealthAnswer read_health(long status, std::string_view body);

// GET base_url + "/health" with a limit on the whole request. Never through a proxy:
// the service is on this computer.
HealthAnswer probe_health(const std::string& base_url, std::chrono::milliseconds limit);

}  // namespace quelvio
