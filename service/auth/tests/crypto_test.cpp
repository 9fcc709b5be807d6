/*
 * Checks the auth crypto and URL helpers against fixed vectors and edge cases. It covers SHA-256
 * and HMAC-SHA-256 digests, unpadded base64url with a single accepted spelling per byte string,
 * the shape of random tokens and PKCE verifiers, and length-aware constant-time comparison. It
 * also covers Bearer header parsing, the rule for which URLs secrets may be sent to, host
 * extraction, and query and form encoding.
 */
#include "auth/crypto.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "auth/bearer.hpp"
#include "auth/parsed_url.hpp"
#include "auth/pkce.hpp"
#include "auth/url.hpp"

namespace quelvio::service::auth {
namespace {

// Renders raw bytes as lowercase hex, high nibble first, so a binary HMAC can be compared with a
// hex vector; for example, byte 0xfb gives 'fb'.
std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // Reading each byte as unsigned char keeps bytes above 0x7f from shifting to a negative index
    // into digits.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

TEST(Crypto, DigestsMatchPublishedVectors) {
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // RFC 4231, test case 2.
    EXPECT_EQ(hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Crypto, Base64urlRoundTripsEveryTailLength) {
    std::string bytes = "\xfb\xff\x00\x10\x83\xbf";
    // Each prefix, from empty up to the whole string, gives lengths that leave remainders 0, 1 and
    // 2 by 3: no tail, and both short tails.
    for (std::size_t length = 0; length <= bytes.size(); ++length) {
        std::string input = bytes.substr(0, length);
        std::string encoded = base64url_encode(input);
        // '-' and '_' stand in for '+' and '/', and padding is dropped entirely.
        EXPECT_EQ(encoded.find_first_of("+/="), std::string::npos) << encoded;
        EXPECT_EQ(base64url_decode(encoded), input) << encoded;
    }
    // 0xfb 0xff splits into the 6-bit groups 111110, 111111 and 1111 padded with 00. These are
    // values 62, 63 and 60, which spell '-', '_' and '8'.
    EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
}

TEST(Crypto, Base64urlDecodeRefusesOtherSpellings) {
    // The refused inputs are padding, the standard alphabet's '+' and '/', and a lone 'a' that
    // cannot hold a byte. Also refused are 'YR', whose leftover low bits are not zero, and
    // whitespace.
    for (std::string_view text : {"YQ==", "+w", "/w", "a", "YR", "Y Q", "YQ\n"}) {
        EXPECT_FALSE(base64url_decode(text).has_value()) << text;
    }
}

TEST(Crypto, RandomTokensAreUrlSafeAndDistinct) {
    std::string a = random_token();
    std::string b = random_token();
    // 43 characters is the unpadded base64url length of exactly 32 bytes: 256 bits / 6 rounds up
    // to 43.
    EXPECT_EQ(a.size(), 43u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
}

TEST(Crypto, ConstantTimeEquality) {
    EXPECT_TRUE(equal_in_constant_time("", ""));
    EXPECT_TRUE(equal_in_constant_time("abc", "abc"));
    EXPECT_FALSE(equal_in_constant_time("abc", "abd"));
    // Unequal lengths compare false rather than comparing only the common prefix.
    EXPECT_FALSE(equal_in_constant_time("abc", "ab"));
    EXPECT_FALSE(equal_in_constant_time("", "a"));
}

TEST(Pkce, S256MatchesTheRfc7636Example) {
    // The challenge is the unpadded base64url encoding of the SHA-256 of the verifier's text.
    EXPECT_EQ(pkce_challenge_s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, VerifiersAreFreshAndOfALegalLength) {
    std::string verifier = new_pkce_verifier();
    // The bounds are the verifier lengths PKCE allows.
    EXPECT_GE(verifier.size(), 43u);
    EXPECT_LE(verifier.size(), 128u);
    EXPECT_NE(verifier, new_pkce_verifier());
}

TEST(Bearer, TakesTheTokenOfABearerHeaderOnly) {
    struct Case {
        std::string_view header;
        std::string_view token;
    };
    for (const Case& c : {
             Case{"Bearer abc", "abc"},
             Case{"bearer abc", "abc"},
             Case{"BEARER  abc ", "abc"},
             Case{"Bearer\tabc", "abc"},
             Case{"", ""},
             Case{"Bearer", ""},
             Case{"Bearer ", ""},
             Case{"Bearerabc", ""},
             Case{"Basic abc", ""},
             Case{"Bearer abc def", ""},
             Case{"abc", ""},
         }) {
        // The scheme matches in any case, and spaces or a tab may separate it from the token.
        // Trailing spaces are trimmed. No token, no separator, another scheme, or a second word
        // all yield an empty token.
        EXPECT_EQ(bearer_token(c.header), c.token) << '"' << c.header << '"';
    }
}

TEST(Url, SecretsTravelOverHttpsOrToThisMachineOnly) {
    struct Case {
        std::string_view url;
        bool allowed;
    };
    for (const Case& c : {
             Case{"https://accounts.example.com/auth", true},
             Case{"http://127.0.0.1:8080/token", true},
             Case{"http://127.1.2.3/token", true},
             Case{"http://localhost:3000", true},
             Case{"http://[::1]:3000/x", true},
             Case{"http://example.com/token", false},
             Case{"http://127.example.com/token", false},
             Case{"http://127.0.0.1.example.com/", false},
             Case{"http://127.0.0.1@example.com/", false},
             Case{"ftp://127.0.0.1/", false},
             Case{"https://", false},
             Case{"", false},
             // As libcurl reads them, which is how they are reached.
             Case{"http://[::1]/", true},
             Case{"http://@127.0.0.1/", false},
             Case{"http://:secret@localhost/", false},
             Case{"HTTPS://accounts.example.com/", false},
             Case{"https:/accounts.example.com/", false},
             Case{"https://accounts example.com/", false},
             Case{"http://127.0.0.1:65536/", false},
             Case{std::string_view("https://a.example\0@b.example/", 29), false},
         }) {
        // Userinfo is refused even when empty or password-only. The NUL case passes length 29
        // explicitly so that the view keeps the bytes after the NUL.
        EXPECT_EQ(is_https_or_loopback(c.url), c.allowed) << c.url;
    }
}

TEST(Url, HostsAsLibcurlReadsThem) {
    struct Case {
        std::string_view url;
        std::optional<std::string> host;
    };
    for (const Case& c : {
             // Hosts come back lowercased and without userinfo or port; IPv6 brackets are kept,
             // and any scheme is read.
             Case{"https://someone:pw@Practice.Example.org:8443/x?y#z", "practice.example.org"},
             Case{"http://[::1]:8080/", "[::1]"},
             Case{"https://127.0.0.1", "127.0.0.1"},
             Case{"quelvio://auth/callback", "auth"},
             Case{"practice.example.org", std::nullopt},
             Case{"https://practice.example.org:99999/", std::nullopt},
             Case{"", std::nullopt},
         }) {
        // No scheme, a port above 65535, or empty input gives nullopt instead of a host.
        EXPECT_EQ(url_host(c.url), c.host) << c.url;
    }
}

TEST(Url, QueryParametersAreEncodedAndAppended) {
    // Values are percent-encoded, including ':', '/', '?', '=' and '&', and a space becomes %20,
    // not '+'.
    EXPECT_EQ(with_query("https://a/b", {{"x", "1 2"}, {"redirect_uri", "https://s/cb?y=&z"}}),
              "https://a/b?x=1%202&redirect_uri=https%3A%2F%2Fs%2Fcb%3Fy%3D%26z");
    // An existing query is extended with '&', and non-ASCII text is encoded as its UTF-8 bytes:
    // 'é' becomes %C3%A9.
    EXPECT_EQ(with_query("https://a/b?format=json", {{"t", "é"}}), "https://a/b?format=json&t=%C3%A9");
    // Unreserved characters stay as written, while '+' and '/' are encoded.
    EXPECT_EQ(form_encode({{"a", "-._~"}, {"b", "+/"}}), "a=-._~&b=%2B%2F");
}

}  // namespace
}  // namespace quelvio::service::auth
