#pragma once
// Who may talk to the service at all: checks on the Host and Origin headers.
#include <string_view>

namespace quelvio::service::http {

// Whether the service listens only on this computer (127.0.0.0/8, ::1, localhost).
bool is_loopback_address(std::string_view listen_host);

// Whether a Host header names this computer: localhost, 127.0.0.1 or [::1], with or
// without a port. A page on another name that resolves here (DNS rebinding) fails.
bool is_loopback_host_header(std::string_view host);

// The sign-in providers' return paths, /auth/<provider>/callback: a provider may post its
// answer there from its own origin.
bool is_auth_callback(std::string_view path);

}  // namespace quelvio::service::http
