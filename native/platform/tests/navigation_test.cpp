#include "platform/navigation.hpp"

#include <gtest/gtest.h>

namespace quelvio::platform {
namespace {

TEST(UriOrigin, KeepsSchemeHostAndPortOnly) {
    struct Case {
        const char* uri;
        const char* origin;
    } cases[] = {
        {"quelvio-app://app/", "quelvio-app://app"},
        {"quelvio-app://app/assets/index.js?x=1#y", "quelvio-app://app"},
        {"QUELVIO-APP://App/index.html", "quelvio-app://app"},
        {"quelvio-app://app", "quelvio-app://app"},
        {"quelvio-app://app?q", "quelvio-app://app"},
        {"https://user:pw@example.com:8443/a", "https://example.com:8443"},
        // The host is what follows the user information, not what precedes it.
        {"https://app@evil.example/", "https://evil.example"},
        {"blob:quelvio-app://app/5e1b-77", "quelvio-app://app"},
        {"about:blank", ""},
        {"file:///etc/passwd", ""},
        {"data:text/html,hi", ""},
        {"", ""},
        {"/relative/path", ""},
        {"1http://x/", ""},
        // An IPv6 literal keeps its brackets; a port is a number, an empty one none.
        {"https://[::1]:8080/", "https://[::1]:8080"},
        {"HTTPS://[FE80::1]/", "https://[fe80::1]"},
        {"https://example.com:0443/", "https://example.com:443"},
        {"quelvio-app://app:/", "quelvio-app://app"},
        {"quelvio-app://app:8080/", "quelvio-app://app:8080"},
        {"quelvio-app://app.evil/", "quelvio-app://app.evil"},
        {"quelvio-app://evil@app/", "quelvio-app://app"},
        // An authority follows exactly two slashes.
        {"quelvio-app:/app/", ""},
        {"quelvio-app:///app/", ""},
        {"https://example.com:99999/", ""},
        // A percent-encoded letter is the letter; an international host is in its ASCII form.
        {"quelvio-app://%61pp/", "quelvio-app://app"},
        {"https://m\xc3\xbcnchen.example/", "https://xn--mnchen-3ya.example"},
        // A broken percent escape in the host makes no origin; after it, it changes nothing.
        {"quelvio-app://ap%zzp/", ""},
        {"quelvio-app://app/?q=100%", "quelvio-app://app"},
        {"quelvio-app://app/a%zz#b%", "quelvio-app://app"},
        {"quelvio-app://app?x=%", "quelvio-app://app"},
        {"quelvio-app:app/", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(uri_origin(c.uri), c.origin) << c.uri;
    // Nothing after a NUL may go unread.
    EXPECT_EQ(uri_origin(std::string_view("quelvio-app://app\0.evil/", 24)), "");
}

TEST(JudgeNavigation, OnlyTheAppOriginLoads) {
    const char* app = "quelvio-app://app";
    struct Case {
        const char* uri;
        bool gesture;
        bool automation;
        Navigation expected;
    } cases[] = {
        {"quelvio-app://app/", false, false, Navigation::load},
        {"quelvio-app://app/settings?x", true, false, Navigation::load},
        {"blob:quelvio-app://app/uuid", true, false, Navigation::load},
        {"quelvio-app://other/", false, false, Navigation::refuse},
        {"quelvio-app.evil://app/", false, false, Navigation::refuse},
        {"https://example.com/sign-in", true, false, Navigation::open_externally},
        {"HTTP://example.com/", true, false, Navigation::open_externally},
        // A web link is handed on whatever follows its scheme.
        {"https://example.com/?off=100%", true, false, Navigation::open_externally},
        // Script-driven navigation away from the application goes nowhere.
        {"https://example.com/sign-in", false, false, Navigation::refuse},
        {"file:///etc/passwd", true, false, Navigation::refuse},
        {"mailto:a@b.c", true, false, Navigation::refuse},
        {"javascript:alert(1)", true, false, Navigation::refuse},
        {"data:text/html,<p>x</p>", true, false, Navigation::refuse},
        {"about:blank", false, false, Navigation::refuse},
        {"about:blank", false, true, Navigation::load},
        {"blob:https://example.com/uuid", true, false, Navigation::refuse},
    };
    for (const auto& c : cases)
        EXPECT_EQ(judge_navigation(c.uri, app, c.gesture, c.automation), c.expected)
            << c.uri << " gesture=" << c.gesture << " automation=" << c.automation;
}

TEST(UriScheme, IsLowerCaseAndEmptyWithoutOne) {
    EXPECT_EQ(uri_scheme("HTTPS://x"), "https");
    EXPECT_EQ(uri_scheme("quelvio://auth/callback"), "quelvio");
    EXPECT_EQ(uri_scheme("no-colon"), "");
    EXPECT_EQ(uri_scheme(":x"), "");
    EXPECT_EQ(uri_scheme("a b:c"), "");
    EXPECT_EQ(uri_scheme("1http://x/"), "");
    EXPECT_EQ(uri_scheme("blob:quelvio-app://app/x"), "blob");
}

}  // namespace
}  // namespace quelvio::platform
