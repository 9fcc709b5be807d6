#pragma once
// Starting the service from a checked Config: signals, the sign-in, the backend, the server
// until a stop signal (or the parent's end), and handing memory back when idle.
#include "program/config.hpp"

namespace quelvio::service::program {

// The exit status: 0 after a clean stop, 1 when the port cannot be listened on, 2 when the
// sign-in refuses its options. Call once, before any other thread starts.
int run(const Config& config);

}  // namespace quelvio::service::program
