#include "auth/authenticator.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string_view>

#include "auth/access_token.hpp"
#include "auth/tokens_file.hpp"
#include "postgres_test_server.hpp"

namespace quelvio::service::auth {
namespace {

const std::string secret = "a-signing-secret-of-thirty-two-bytes-or-more";

std::int64_t now_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

class TempDir {
public:
    TempDir() {
        std::string name =
            std::string("quelvio-auth-") + testing::UnitTest::GetInstance()->current_test_info()->name();
        m_path = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
        std::filesystem::remove_all(m_path);
        std::filesystem::create_directories(m_path);
    }
    ~TempDir() { std::filesystem::remove_all(m_path); }
    std::string operator/(std::string_view name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

// The message of make_authenticator's refusal, or "" when it accepted the options.
std::string refusal(const AuthOptions& options) {
    try {
        make_authenticator(options);
        return "";
    } catch (const std::runtime_error& error) {
        return error.what();
    }
}

ProviderConfig provider(std::string name, std::string client_id = "", std::string client_secret = "") {
    ProviderConfig config;
    config.name = std::move(name);
    config.client_id = std::move(client_id);
    config.client_secret = std::move(client_secret);
    return config;
}

AuthOptions oauth_options(const TempDir& dir) {
    AuthOptions options;
    options.mode = AuthOptions::Mode::oauth;
    options.public_url = "https://practice.example.com/";
    options.signing_secret = secret;
    options.data_dir = dir / "data";
    options.providers = {provider("google", "g-id", "g-secret"), provider("yandex", "y-id", "y-secret"),
                         provider("apple")};
    return options;
}

TEST(NoneMode, LetsInTheStartersTokenOnly) {
    AuthOptions options;
    options.service_token = "per-start-secret";
    std::unique_ptr<Authenticator> auth = make_authenticator(options);
    EXPECT_TRUE(auth->allows("Bearer per-start-secret"));
    for (const char* header : {"", "Bearer", "Bearer per-start-secre", "Bearer per-start-secret2",
                               "Basic per-start-secret", "per-start-secret"}) {
        EXPECT_FALSE(auth->allows(header)) << header;
    }
    OfferedProviders offered = auth->providers();
    EXPECT_FALSE(offered.apple || offered.google || offered.yandex);
}

TEST(NoneMode, RefusesToRunOffLoopbackOrWithoutAToken) {
    AuthOptions options;
    EXPECT_NE(refusal(options).find("QUELVIO_SERVICE_TOKEN"), std::string::npos);
    options.service_token = "per-start-secret";
    options.listens_on_loopback_only = false;
    EXPECT_NE(refusal(options).find("127.0.0.1"), std::string::npos) << refusal(options);
}

TEST(TokensMode, LetsInTheListedTokens) {
    TempDir dir;
    std::ofstream(dir / "tokens") << "# staff\n"
                                  << token_file_line("token-a") << " alice\n\n"
                                  << token_file_line("token-b") << "\n";
    AuthOptions options;
    options.mode = AuthOptions::Mode::tokens;
    options.tokens_file = dir / "tokens";
    std::unique_ptr<Authenticator> auth = make_authenticator(options);
    EXPECT_TRUE(auth->allows("Bearer token-a"));
    EXPECT_TRUE(auth->allows("Bearer token-b"));
    for (const char* header : {"", "Bearer token-c", "Bearer " /* sha256("") is not listed either */,
                               "Bearer 5b9b4bd0c2c7f0b5a1e4a1b0", "Bearer token-a token-b"}) {
        EXPECT_FALSE(auth->allows(header)) << header;
    }
}

TEST(TokensMode, UnusableFilesAreRefusedWithAReason) {
    TempDir dir;
    std::ofstream(dir / "bad") << token_file_line("a") << "\n# fine\nplain-token\n";
    std::ofstream(dir / "empty") << "# nobody yet\n";
    std::filesystem::create_directories(dir / "folder");
    AuthOptions options;
    options.mode = AuthOptions::Mode::tokens;
    struct Case {
        std::string file;
        std::string says;
    };
    for (const Case& c : {Case{"", "--tokens-file"}, Case{dir / "missing", dir / "missing"},
                          Case{dir / "bad", dir / "bad" + ", line 3"}, Case{dir / "empty", "no token"},
                          Case{dir / "folder", dir / "folder"}}) {
        options.tokens_file = c.file;
        std::string text = refusal(options);
        EXPECT_NE(text.find(c.says), std::string::npos) << c.file << " → " << text;
    }
}

TEST(OAuthMode, ConfigurationProblemsAreNamed) {
    TempDir dir;
    struct Case {
        const char* what;
        std::function<void(AuthOptions&)> change;
        std::string says;
    };
    const Case cases[] = {
        {"no signing secret", [](AuthOptions& o) { o.signing_secret.clear(); }, "QUELVIO_SIGNING_SECRET"},
        {"short signing secret", [](AuthOptions& o) { o.signing_secret = std::string(31, 's'); },
         "at least 32"},
        {"no public url", [](AuthOptions& o) { o.public_url.clear(); }, "--public-url"},
        {"public url in clear", [](AuthOptions& o) { o.public_url = "http://practice.example.com"; },
         "https://"},
        {"no data dir", [](AuthOptions& o) { o.data_dir.clear(); }, "--data-dir"},
        {"no provider", [](AuthOptions& o) { o.providers.resize(0); }, "offers no provider"},
        {"unknown provider", [](AuthOptions& o) { o.providers.push_back(provider("github", "x", "y")); },
         "github"},
        {"client id without secret", [](AuthOptions& o) { o.providers[0].client_secret.clear(); },
         "QUELVIO_OAUTH_GOOGLE_CLIENT_SECRET"},
        {"endpoint in clear", [](AuthOptions& o) { o.providers[1].token_url = "http://example.com/token"; },
         "http://example.com/token"},
        {"data dir under a file", [&](AuthOptions& o) { o.data_dir = dir / "file/data"; }, dir / "file"},
        {"database of another kind",
         [](AuthOptions& o) { o.database = "mysql://quelvio:database-password@db.example.com/quelvio"; },
         "--database must be a postgresql:// URL"},
    };
    std::ofstream(dir / "file") << "x";
    EXPECT_EQ(refusal(oauth_options(dir)), "");
    for (const Case& c : cases) {
        AuthOptions options = oauth_options(dir);
        c.change(options);
        std::string text = refusal(options);
        EXPECT_NE(text.find(c.says), std::string::npos) << c.what << " → " << text;
    }
}

TEST(OAuthMode, OffersProvidersWithAClientIdAndChecksTokensWithItsKey) {
    TempDir dir;
    std::unique_ptr<Authenticator> auth = make_authenticator(oauth_options(dir));
    OfferedProviders offered = auth->providers();
    EXPECT_TRUE(offered.google);
    EXPECT_TRUE(offered.yandex);
    EXPECT_FALSE(offered.apple);
    EXPECT_TRUE(std::filesystem::exists(dir / "data/auth.sqlite3"));

    std::int64_t now = now_seconds();
    EXPECT_TRUE(auth->allows("Bearer " + sign_access_token({"a@b.c", now + 60, "1"}, secret)));
    EXPECT_FALSE(auth->allows("Bearer " + sign_access_token({"a@b.c", now + 60, "1"}, secret + "!")));
    EXPECT_FALSE(auth->allows("Bearer " + sign_access_token({"a@b.c", now - 1, "1"}, secret)));
    EXPECT_FALSE(auth->allows(sign_access_token({"a@b.c", now + 60, "1"}, secret)));
}

// The routes answered as the HTTP side hands requests over from a client on this machine:
// the path, the query's parameters (decoded: the targets here hold none encoded), the body.
class Routes {
public:
    explicit Routes(Authenticator& auth) : m_auth(auth) {}
    HttpResponse get(std::string_view target) const { return answer("GET", target, ""); }
    HttpResponse post(std::string_view target, std::string body) const {
        return answer("POST", target, std::move(body));
    }

private:
    HttpResponse answer(std::string method, std::string_view target, std::string body) const {
        HttpRequest request{
            std::move(method), std::string(target.substr(0, target.find('?'))), {}, {}, std::move(body),
            "127.0.0.1"};
        std::string_view query = target.substr(std::min(target.size(), request.path.size() + 1));
        while (!query.empty()) {
            const std::string_view pair = query.substr(0, query.find('&'));
            query.remove_prefix(std::min(query.size(), pair.size() + 1));
            const std::size_t equals = std::min(pair.find('='), pair.size());
            request.params.emplace_back(pair.substr(0, equals),
                                        pair.substr(std::min(pair.size(), equals + 1)));
        }
        HttpResponse response;
        m_auth.handle(request, response);
        return response;
    }

    Authenticator& m_auth;
};

std::string header(const HttpResponse& response, std::string_view name) {
    for (const auto& [field, value] : response.headers) {
        if (field == name) return value;
    }
    return "";
}

nlohmann::json json_of(const HttpResponse& response) {
    return nlohmann::json::parse(response.body, nullptr, false);
}

TEST(Routes, ModesWithoutProvidersAnswerNotFound) {
    AuthOptions options;
    options.service_token = "per-start-secret";
    std::unique_ptr<Authenticator> auth = make_authenticator(options);
    Routes routes(*auth);
    const HttpResponse answers[] = {routes.get("/auth/google/start"),
                                    routes.post("/auth/exchange", R"({"ticket":"x"})")};
    for (const HttpResponse& result : answers) {
        EXPECT_EQ(result.status, 404);
        EXPECT_EQ(json_of(result)["error"], "not_found");
        EXPECT_TRUE(json_of(result)["reason"].is_string());
    }
}

TEST(Routes, OAuthStartRedirectsAndBadTicketsAreRefused) {
    TempDir dir;
    AuthOptions options = oauth_options(dir);
    options.providers[0].authorize_url = "http://127.0.0.1:9/authorize?prompt=select_account";
    std::unique_ptr<Authenticator> auth = make_authenticator(options);
    Routes routes(*auth);

    auto start = routes.get("/auth/google/start");
    EXPECT_EQ(start.status, 302);
    // Location as it was sent: the query percent-encoded (the encoding is the providers test's).
    std::string location = header(start, "Location");
    EXPECT_TRUE(location.starts_with(
        "http://127.0.0.1:9/authorize?prompt=select_account&response_type=code"
        "&client_id=g-id&redirect_uri=https%3A%2F%2Fpractice.example.com%2Fauth%2Fgoogle%2Fcallback&"))
        << location;
    EXPECT_NE(location.find("&code_challenge_method=S256"), std::string::npos);
    EXPECT_EQ(header(start, "Cache-Control"), "no-store");

    for (const char* path :
         {"/auth/apple/start", "/auth/github/start", "/auth/apple/callback?code=c&state=s"}) {
        auto result = routes.get(path);
        EXPECT_EQ(result.status, 404) << path;
    }
    auto stale = routes.get("/auth/google/callback?code=c&state=never-issued");
    EXPECT_EQ(stale.status, 400);
    EXPECT_EQ(header(stale, "Location"), "");

    for (const char* body :
         {R"({"ticket":"never-issued"})", R"({"ticket":"never-issued","codeVerifier":"v"})",
          R"({"ticket":5})", "not json", ""}) {
        auto result = routes.post("/auth/exchange", body);
        EXPECT_EQ(result.status, 400) << body;
        EXPECT_EQ(json_of(result)["error"], "invalid_ticket") << body;
    }
    for (const char* body : {R"({"refreshToken":"never-issued"})", "not json"}) {
        auto result = routes.post("/auth/logout", body);
        EXPECT_EQ(result.status, 200) << body;
        EXPECT_EQ(result.body, "{}");
    }
}

TEST(Routes, OAuthStartTakesTheApplicationsChallengeOnlyAsS256) {
    TempDir dir;
    AuthOptions options = oauth_options(dir);
    options.providers[0].authorize_url = "http://127.0.0.1:9/authorize";
    std::unique_ptr<Authenticator> auth = make_authenticator(options);
    Routes routes(*auth);
    const std::string challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

    auto start = routes.get("/auth/google/start?code_challenge=" + challenge + "&code_challenge_method=S256");
    EXPECT_EQ(start.status, 302);
    // The provider gets the service's own challenge, never the application's.
    EXPECT_EQ(header(start, "Location").find(challenge), std::string::npos);

    struct Case {
        const char* what;
        std::string query;
    };
    const Case refused[] = {
        {"plain method", "code_challenge=" + challenge + "&code_challenge_method=plain"},
        {"no method", "code_challenge=" + challenge},
        {"empty", "code_challenge=&code_challenge_method=S256"},
        {"one character short", "code_challenge=" + challenge.substr(1) + "&code_challenge_method=S256"},
        {"one character long", "code_challenge=" + challenge + "A&code_challenge_method=S256"},
        {"padded", "code_challenge=" + challenge + "=&code_challenge_method=S256"},
        {"another alphabet", "code_challenge=" + challenge.substr(0, 42) + "+&code_challenge_method=S256"},
    };
    for (const Case& c : refused) {
        auto result = routes.get("/auth/google/start?" + c.query);
        EXPECT_EQ(result.status, 400) << c.what;
        EXPECT_EQ(json_of(result)["error"], "bad_request") << c.what;
    }
}

// Two replicas on one PostgreSQL database, with no data folder: a sign-in started through
// one is known to the other, and spent for both once taken.
TEST(OAuthModeOnPostgres, ReplicasShareSignInsWithoutADataFolder) {
    TempDir dir;
    testing_postgres::TestDatabases databases;
    AuthOptions options = oauth_options(dir);
    options.data_dir.clear();
    options.database = databases.create("replicas");
    options.providers[0].authorize_url = "http://127.0.0.1:9/authorize";
    options.providers[0].token_url = "http://127.0.0.1:9/token";  // nothing listens: the exchange fails
    std::unique_ptr<Authenticator> first = make_authenticator(options);
    std::unique_ptr<Authenticator> second = make_authenticator(options);
    EXPECT_FALSE(std::filesystem::exists(dir / "data"));
    Routes first_routes(*first);
    Routes second_routes(*second);

    auto start = first_routes.get("/auth/google/start");
    ASSERT_EQ(start.status, 302);
    const std::string location = header(start, "Location");
    const auto state_at = location.find("&state=");
    ASSERT_NE(state_at, std::string::npos) << location;
    const std::string state = location.substr(state_at + 7, location.find('&', state_at + 1) - state_at - 7);
    const std::string callback = "/auth/google/callback?code=c&state=" + state;

    auto on_second = second_routes.get(callback);
    EXPECT_EQ(on_second.status, 502) << "the state was known, and the provider unreachable";
    auto again_on_first = first_routes.get(callback);
    EXPECT_EQ(again_on_first.status, 400) << "spent by the other replica";

    // One signing secret: each replica takes the other's access tokens.
    const std::int64_t now = now_seconds();
    EXPECT_TRUE(second->allows("Bearer " + sign_access_token({"a@b.c", now + 60, "from-first"}, secret)));
}

}  // namespace
}  // namespace quelvio::service::auth
