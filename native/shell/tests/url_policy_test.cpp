/*
 * Runs the external-URL policy against a table of texts, each paired with whether it may be handed
 * on, and checks that the app origin constant is built from its scheme and host.
 */
#include "url_policy.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app_identity.hpp"

using quelvio::is_allowed_external_url;

// The rows cover case-insensitive schemes, IPv6 and userinfo hosts, non-ASCII hosts, http(s) forms
// without a usable authority or port, foreign schemes, relative texts, and space or control bytes
// at the start, middle or end.
TEST(UrlPolicy, OpensOnlyWebMailAndTelephoneLinks) {
    // The last row is built with an explicit length of 25 (19 characters, the NUL, then ".evil"),
    // because a constructor taking a C string would stop at the NUL and test only the harmless
    // prefix.
    const struct {
        std::string url;
        bool allowed;
    } cases[] = {
        {"https://quelvio.app/pricing", true},
        {"http://example.com", true},
        {"HTTPS://Example.COM/a?b=c#d", true},
        {"hTtP://127.0.0.1:8080/", true},
        {"https://user:pw@host.example/", true},
        {"https://[::1]:443/x", true},
        {"https://münchen.example/", true},  // non-ASCII bytes are left to the browser
        {"mailto:support@quelvio.app?subject=Hello%20there", true},
        {"MAILTO:a@b.c", true},
        {"tel:+15551234567", true},
        // http(s) need an authority with a host
        {"https:", false},
        {"https:/example.com", false},
        {"https://", false},
        {"https:///path", false},
        {"https://user@/path", false},
        {"https://:443/", false},
        {"https://host:port/", false},
        {"https://[::1/", false},
        {"https://example.com:99999/", false},
        {"https:\\\\example.com", false},
        {"mailto:", false},
        {"tel:", false},
        // other schemes and non-URLs
        {"", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"data:text/html,<b>x</b>", false},
        {"quelvio://auth/callback?ticket=x", false},
        {"quelvio-app://app/index.html", false},
        {"ftp://example.com", false},
        {"about:blank", false},
        {"blob:https://example.com/uuid", false},
        {"httpsx://example.com", false},
        {"http+s://example.com", false},
        {"/relative/path", false},
        {"example.com", false},
        {"//example.com/x", false},
        {":https://example.com", false},
        {"1https://example.com", false},
        {"ht tp://example.com", false},
        // whitespace and control characters anywhere
        {" https://example.com", false},
        {"\thttps://example.com", false},
        {"\x01https://example.com", false},
        {"https://example.com/a b", false},
        {"https://exa\nmple.com", false},
        {"https://example.com\x7f", false},
        {std::string("https://example.com\0.evil", 25), false},
    };
    for (const auto& c : cases) {
        // All cases share one test, so the trace attaches the failing URL to the message of the
        // EXPECT_EQ below.
        SCOPED_TRACE(c.url);
        EXPECT_EQ(is_allowed_external_url(c.url), c.allowed);
    }
}

TEST(UrlPolicy, TheAppOriginIsItsSchemeAndHost) {
    // The origin constant must equal the scheme, then "://", then the host.
    EXPECT_EQ(quelvio::kAppOrigin, std::string(quelvio::kAppScheme) + "://" + std::string(quelvio::kAppHost));
}
