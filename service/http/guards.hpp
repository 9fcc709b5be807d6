#pragma once
// Who may talk to the service at all: checks on the Host and Origin headers.
#include <optional>
#include <string>
#include <string_view>

namespace quelvio::service::http {

// Whether the service listens only on this computer (127.0.0.0/8, ::1, localhost).
bool is_loopback_address(std::string_view listen_host);

// The name in a Host header, lower-cased and without its port ("[::1]" keeps its
// brackets); nothing when the header is empty or malformed.
std::optional<std::string> host_header_name(std::string_view host);

// localhost, 127.0.0.1 or [::1]: the names a page reaches this computer by. A page on
// another name that resolves here (DNS rebinding) must not get in.
bool is_loopback_name(std::string_view name);

// The sign-in providers' return paths, /auth/<provider>/callback: a provider may post its
// answer there from its own origin.
bool is_auth_callback(std::string_view path);

}  // namespace quelvio::service::http
