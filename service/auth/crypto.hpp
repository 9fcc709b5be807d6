#pragma once
// The few primitives sign-in needs, over OpenSSL. Digests and MACs are raw bytes in a
// std::string; hex and base64url are for the wire.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quelvio::service::auth {

std::string sha256(std::string_view data);
std::string sha256_hex(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);

// Throws std::runtime_error when the system cannot give random bytes.
std::string random_bytes(std::size_t count);
// `count` random bytes as base64url: URL- and header-safe secrets (states, tickets, tokens).
std::string random_token(std::size_t count = 32);

std::string base64url_encode(std::string_view bytes);
// Unpadded base64url only; anything else (padding, other alphabets, stray bits) is none.
std::optional<std::string> base64url_decode(std::string_view text);

// Time depends only on the lengths, never on where the texts differ.
bool equal_in_constant_time(std::string_view a, std::string_view b);

}  // namespace quelvio::service::auth
