#include "url_policy.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app_identity.hpp"

using quelvio::is_allowed_external_url;

TEST(UrlPolicy, OpensOnlyWebMailAndTelephoneLinks) {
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
        SCOPED_TRACE(c.url);
        EXPECT_EQ(is_allowed_external_url(c.url), c.allowed);
    }
}

TEST(UrlPolicy, OriginsOfUrls) {
    const struct {
        const char* url;
        const char* origin;
        bool is_app;
    } cases[] = {
        {"quelvio-app://app/index.html", "quelvio-app://app", true},
        {"quelvio-app://app", "quelvio-app://app", true},
        {"QUELVIO-APP://APP/#/history?x=1", "quelvio-app://app", true},
        {"quelvio-app://app:8080/", "quelvio-app://app:8080", false},
        {"quelvio-app://app.evil/", "quelvio-app://app.evil", false},
        {"quelvio-app://evil@app/", "quelvio-app://app", true},  // user information is not part of an origin
        {"quelvio-app://app@evil/", "quelvio-app://evil", false},
        {"https://app/", "https://app", false},
        // An IPv6 literal keeps its brackets; a port is a number, an empty one none.
        {"https://[::1]:8080/x", "https://[::1]:8080", false},
        {"HTTPS://[FE80::1]/", "https://[fe80::1]", false},
        {"https://example.com:0443/", "https://example.com:443", false},
        {"quelvio-app://app:/", "quelvio-app://app", true},
        // A percent-encoded letter is the letter.
        {"quelvio-app://%61pp/", "quelvio-app://app", true},
        // An authority follows exactly two slashes, after a scheme that starts with a letter.
        {"quelvio-app:/app/", "", false},
        {"quelvio-app:///app/", "", false},
        {"1quelvio-app://app/", "", false},
        {"quelvio-app:app", "", false},
        {"about:blank", "", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(quelvio::origin_of(c.url), c.origin);
        EXPECT_EQ(quelvio::is_app_origin_url(c.url), c.is_app);
    }
    EXPECT_EQ(quelvio::kAppOrigin, std::string(quelvio::kAppScheme) + "://" + std::string(quelvio::kAppHost));
}
