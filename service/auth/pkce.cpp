/*
 * Makes a fresh PKCE verifier from random bytes and its unpadded base64url SHA-256 challenge.
 */
#include "auth/pkce.hpp"

#include "auth/crypto.hpp"

namespace quelvio::service::auth {

std::string new_pkce_verifier() { return random_token(32); }

std::string pkce_challenge_s256(std::string_view verifier) { return base64url_encode(sha256(verifier)); }

}  // namespace quelvio::service::auth
