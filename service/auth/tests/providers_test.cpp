/*
 * Checks the sign-in provider helpers. These fill built-in endpoints for known provider names
 * without overwriting given ones, build a PKCE authorization URL, and take an email from either a
 * userinfo response or an ID token. The email comes only from each provider's own field and only
 * when it is marked verified. ID tokens are assembled here from a fixed header, a JSON payload and
 * a fixed third segment, so each case varies a single claim of one good payload.
 */
#include "auth/providers.hpp"

#include <gtest/gtest.h>

#include "auth/crypto.hpp"

namespace quelvio::service::auth {
namespace {

// A fixed clock, so expiry is decided against a known time and never against the real one.
constexpr std::int64_t now = 1'700'000'000;

ProviderConfig named(std::string name) {
    ProviderConfig config;
    config.name = std::move(name);
    return config;
}

ProviderConfig provider(std::string name) {
    // A failed lookup fails the test but still returns an empty config, so the caller keeps
    // running.
    ProviderConfig given = named(name);
    given.client_id = "client-1";
    std::optional<ProviderConfig> config = with_builtin_endpoints(given);
    EXPECT_TRUE(config.has_value()) << name;
    return config.value_or(ProviderConfig{});
}

std::string id_token(const nlohmann::json& payload) {
    // Three dot-separated segments, with the header and the payload as base64url-encoded JSON.
    return base64url_encode(R"({"alg":"RS256"})") + "." + base64url_encode(payload.dump()) + ".c2ln";
}

TEST(Providers, BuiltInEndpointsFillOnlyWhatIsNotGiven) {
    ProviderConfig google = provider("google");
    EXPECT_EQ(google.authorize_url, "https://accounts.google.com/o/oauth2/v2/auth");
    EXPECT_EQ(google.token_url, "https://oauth2.googleapis.com/token");
    EXPECT_EQ(google.userinfo_url, "https://openidconnect.googleapis.com/v1/userinfo");
    EXPECT_EQ(google.scope, "openid email");
    EXPECT_EQ(provider("yandex").userinfo_url, "https://login.yandex.ru/info?format=json");
    // Apple gets no userinfo URL; its email is read from an ID token instead, as in the test
    // below.
    EXPECT_EQ(provider("apple").userinfo_url, "");
    EXPECT_EQ(provider("apple").scope, "name email");

    ProviderConfig given = named("yandex");
    // A given token URL, a local one here, is kept while the missing authorize URL is still filled
    // in.
    given.token_url = "http://127.0.0.1:9/token";
    std::optional<ProviderConfig> local = with_builtin_endpoints(given);
    ASSERT_TRUE(local.has_value());
    EXPECT_EQ(local->token_url, "http://127.0.0.1:9/token");
    EXPECT_EQ(local->authorize_url, "https://oauth.yandex.com/authorize");
    // An unknown provider name gives nullopt rather than a config with empty endpoints.
    EXPECT_FALSE(with_builtin_endpoints(named("github")).has_value());
}

TEST(Providers, AuthorizeUrlAsksForACodeWithPkce) {
    std::string url = authorize_url(provider("google"), "https://svc/auth/google/callback", "st", "ch");
    // Parameters come in a fixed order; the redirect URI is percent-encoded and the scope's space
    // becomes %20.
    EXPECT_EQ(url,
              "https://accounts.google.com/o/oauth2/v2/auth?response_type=code&client_id=client-1"
              "&redirect_uri=https%3A%2F%2Fsvc%2Fauth%2Fgoogle%2Fcallback&scope=openid%20email&state=st"
              "&code_challenge=ch&code_challenge_method=S256");
    // Only Apple gets response_mode=form_post, appended last.
    EXPECT_TRUE(authorize_url(provider("apple"), "r", "s", "c").ends_with("&response_mode=form_post"));
    EXPECT_EQ(authorize_url(provider("yandex"), "r", "s", "c").find("response_mode"), std::string::npos);
}

TEST(Providers, EmailFromUserinfo) {
    EXPECT_EQ(email_from_userinfo(provider("google"), {{"email", "a@b.c"}, {"email_verified", true}}).email,
              "a@b.c");
    EXPECT_EQ(email_from_userinfo(provider("yandex"), {{"default_email", "y@ya.ru"}, {"login", "y"}}).email,
              "y@ya.ru");
    // Each provider's own field only.
    EXPECT_NE(email_from_userinfo(provider("yandex"), {{"email", "a@b.c"}}).error, "");
    // Google also requires email_verified to be true.
    EXPECT_NE(email_from_userinfo(provider("google"), {{"email", "a@b.c"}, {"email_verified", false}}).error,
              "");
    EXPECT_NE(email_from_userinfo(provider("google"), {{"email", ""}}).error, "");
    // An email that is empty or not a string, or a body that is not an object, gives an error.
    EXPECT_NE(email_from_userinfo(provider("google"), {{"email", 5}}).error, "");
    EXPECT_NE(email_from_userinfo(provider("google"), nlohmann::json::array()).error, "");
}

TEST(Providers, EmailFromIdToken) {
    nlohmann::json good = {{"iss", "https://appleid.apple.com"},
                           {"aud", "client-1"},
                           {"exp", now + 600},
                           {"email", "a@privaterelay.example"},
                           {"email_verified", "true"}};
    EXPECT_EQ(email_from_id_token(id_token(good), "client-1", now).email, "a@privaterelay.example");
    nlohmann::json listed = good;
    // aud may be an array, and it is enough that the array holds the client id.
    listed["aud"] = {"other", "client-1"};
    EXPECT_EQ(email_from_id_token(id_token(listed), "client-1", now).email, "a@privaterelay.example");

    struct Case {
        const char* what;
        std::string token;
    };
    // A null value removes the claim, so one helper builds both the wrong-value and the
    // missing-claim tokens.
    auto with = [&](const char* field, nlohmann::json value) {
        nlohmann::json payload = good;
        if (value.is_null()) {
            payload.erase(field);
        } else {
            payload[field] = value;
        }
        return id_token(payload);
    };
    // An exp equal to now already counts as expired, and 'false' given as a string is refused like
    // a missing claim.
    for (const Case& c : {
             Case{"another audience", with("aud", "client-2")},
             Case{"no audience", with("aud", nullptr)},
             Case{"expired", with("exp", now)},
             Case{"no expiry", with("exp", nullptr)},
             Case{"unverified", with("email_verified", "false")},
             Case{"no email", with("email", nullptr)},
             Case{"not a JWT", "abc"},
             Case{"payload not base64url", "a.*.c"},
             Case{"payload not JSON", "a." + base64url_encode("nope") + ".c"},
         }) {
        // Every refusal gives an empty email together with a non-empty error.
        EmailResult result = email_from_id_token(c.token, "client-1", now);
        EXPECT_EQ(result.email, "") << c.what;
        EXPECT_NE(result.error, "") << c.what;
    }
}

}  // namespace
}  // namespace quelvio::service::auth
