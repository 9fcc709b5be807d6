/*
 * Tests that an access token signed with the key verifies back to its claims until it expires. It
 * also checks that forged, expired, malformed or oddly shaped tokens are refused. A helper signs
 * any payload in the token's format, so the payload checks are reached past a valid MAC rather
 * than stopped at it.
 */
#include "auth/access_token.hpp"

#include <gtest/gtest.h>

#include "auth/crypto.hpp"

namespace quelvio::service::auth {
namespace {

// The one key for signing and verifying throughout; the wrong-key case appends a character to it.
const std::string key = "k3y-of-at-least-thirty-two-bytes-long!!";
constexpr std::int64_t now = 1'700'000'000;

// A token in the right shape around any payload, signed with any key.
std::string signed_raw(std::string_view payload, std::string_view with_key = key) {
    // The MAC covers the version prefix and the encoded payload together, so a change to either
    // breaks it.
    std::string signed_part = "v1." + base64url_encode(payload);
    return signed_part + "." + base64url_encode(hmac_sha256(with_key, signed_part));
}

TEST(AccessToken, ASignedTokenCarriesItsClaims) {
    std::string token = sign_access_token({"learner@example.com", now + 60, "id-1"}, key);
    std::optional<AccessClaims> claims = verify_access_token(token, key, now);
    ASSERT_TRUE(claims.has_value());
    EXPECT_EQ(claims->email, "learner@example.com");
    EXPECT_EQ(claims->expires_at, now + 60);
    EXPECT_EQ(claims->id, "id-1");
    // The token expires at now + 60, so it still verifies one second before; the cases below
    // refuse it at now + 60 itself.
    EXPECT_TRUE(verify_access_token(token, key, now + 59).has_value());
}

TEST(AccessToken, RefusesForgedExpiredAndMalformedTokens) {
    std::string good = sign_access_token({"learner@example.com", now + 60, "id-1"}, key);
    std::size_t mac_at = good.rfind('.') + 1;
    std::string flipped_mac = good;
    // Swapping the first MAC character between two base64url letters changes the MAC while keeping
    // its encoding readable.
    flipped_mac[mac_at] = flipped_mac[mac_at] == 'A' ? 'B' : 'A';
    // Someone else's payload under the good token's MAC.
    std::string swapped_payload =
        "v1." + base64url_encode(R"({"sub":"boss@example.com","exp":1800000000,"jti":"x"})") +
        good.substr(good.rfind('.'));

    struct Case {
        const char* what;
        std::string token;
        // When each case is verified; only the expiry cases move it off now.
        std::int64_t at = now;
    };
    const Case cases[] = {
        {"another key", sign_access_token({"learner@example.com", now + 60, "id-1"}, key + "x")},
        {"flipped MAC", flipped_mac},
        {"swapped payload", swapped_payload},
        {"MAC cut short", good.substr(0, good.size() - 2)},
        {"expired at its second", good, now + 60},
        {"expired long ago", good, now + 100000},
        {"empty", ""},
        {"no MAC", good.substr(0, good.rfind('.'))},
        {"another version", "v2" + good.substr(2)},
        {"extra part", good + ".x"},
        {"padded MAC", good + "="},
        {"payload not JSON", signed_raw("not json")},
        {"payload not an object", signed_raw("[1,2]")},
        {"no subject", signed_raw(R"({"exp":1800000000,"jti":"x"})")},
        {"empty subject", signed_raw(R"({"sub":"","exp":1800000000,"jti":"x"})")},
        {"expiry as text", signed_raw(R"({"sub":"a@b","exp":"1800000000","jti":"x"})")},
        {"no id", signed_raw(R"({"sub":"a@b","exp":1800000000})")},
        {"oversized",
         signed_raw(R"({"sub":")" + std::string(5000, 'a') + R"(","exp":1800000000,"jti":"x"})")},
    };
    for (const Case& c : cases) {
        // Each case's label is printed if that token unexpectedly verifies.
        EXPECT_FALSE(verify_access_token(c.token, key, c.at).has_value()) << c.what;
    }
    // The helper itself makes tokens that pass when nothing is wrong with them.
    EXPECT_TRUE(verify_access_token(signed_raw(R"({"sub":"a@b","exp":1800000000,"jti":"x"})"), key, now));
}

}  // namespace
}  // namespace quelvio::service::auth
