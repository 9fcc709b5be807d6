#pragma once
// Proof key for the code exchange (S256): the provider only hands tokens for a code to
// whoever knows the verifier behind the challenge sent with the sign-in.
#include <string>
#include <string_view>

namespace quelvio::service::auth {

// 43 characters of base64url from 32 random bytes.
std::string new_pkce_verifier();
// base64url(SHA-256(verifier)), unpadded.
std::string pkce_challenge_s256(std::string_view verifier);

}  // namespace quelvio::service::auth
