#pragma once

namespace quelvio::service {

// Physical cores: matrix work gains nothing from a core's second hardware thread and
// loses to the contention. Falls back to the logical count where the topology is unknown.
int physical_cores();

}  // namespace quelvio::service
