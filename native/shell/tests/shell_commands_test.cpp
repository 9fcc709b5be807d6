#include "shell/shell_commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "bridge/dispatcher.hpp"
#include "bridge/json_text.hpp"
#include "common/testing/recording_app.hpp"

namespace quelvio {
namespace {

class FakeCredentials final : public platform::CredentialStore {
public:
    std::map<std::string, std::string> data;
    std::optional<std::string> failure;
    int calls = 0;

    Result<platform::StoredCredential> lookup(const std::string& key) override {
        ++calls;
        if (failure) return Failure{*failure};
        auto it = data.find(key);
        if (it == data.end()) return platform::StoredCredential{};
        return platform::StoredCredential(it->second);
    }
    ErrorText store(const std::string& key, const std::string& value) override {
        ++calls;
        if (failure) return failure;
        data[key] = value;
        return std::nullopt;
    }
    ErrorText clear(const std::string& key) override {
        ++calls;
        if (failure) return failure;
        data.erase(key);
        return std::nullopt;
    }
};

struct Fixture : ::testing::Test {
    FakeCredentials credentials;
    DeepLinks links{"quelvio"};
    std::vector<std::string> opened;
    std::optional<std::string> open_failure;
    ShellFacilities shell{"https://service.example",
                          [this](const std::string& url) -> std::optional<std::string> {
                              if (open_failure) return open_failure;
                              opened.push_back(url);
                              return std::nullopt;
                          },
                          links, credentials};
    std::vector<Command> commands = shell_commands(shell);
    testing::RecordingApp app{"/nonexistent"};

    Reply call(const std::string& name, const std::string& args_json) {
        for (const auto& command : commands) {
            if (command.name != name) continue;
            ParsedArgs parsed = parse_args(name, command.args, args_json);
            if (!parsed.ok) return Reply::error(parsed.error);
            return command.run(parsed.args, app);
        }
        ADD_FAILURE() << "no command " << name;
        return Reply::error("missing");
    }
};

void expect_ok(const Reply& reply, const std::string& json) {
    EXPECT_FALSE(reply.is_error) << reply.body;
    EXPECT_EQ(reply.body, json);
}

void expect_error(const Reply& reply, const std::string& text) {
    EXPECT_TRUE(reply.is_error);
    EXPECT_EQ(reply.body, text);
}

TEST_F(Fixture, AppConfigTellsTheIdentityAndServiceUrl) {
    expect_ok(call("app_config", "{}"),
              R"({"name":"Quelvio","version":"0.1.0","identifier":"com.quelvio.app",)"
              R"("serviceUrl":"https://service.example"})");
}

TEST_F(Fixture, AppConfigTellsAShortenedTurnTimeLimitOnlyWhenSet) {
    shell.turn_time_limit_ms = 3000;
    expect_ok(call("app_config", "{}"),
              R"({"name":"Quelvio","version":"0.1.0","identifier":"com.quelvio.app",)"
              R"("serviceUrl":"https://service.example","turnTimeLimitMs":3000})");
}

TEST_F(Fixture, OpenUrlHandsOnlyAllowedUrlsToTheSystem) {
    for (const char* url :
         {"https://example.com/auth/apple/start", "mailto:help@example.com", "tel:+441234"}) {
        expect_ok(call("open_url", std::string(R"({"url":")") + url + "\"}"), "null");
    }
    struct Refused {
        const char* url;
        const char* text;
    } refused[] = {
        {"file:///etc/passwd", "URL not allowed: file"},
        {"javascript:alert(1)", "URL not allowed: javascript"},
        {"quelvio-app://app/", "URL not allowed: quelvio-app"},
        {"FTP://example.com/", "URL not allowed: ftp"},
        {"example.com", "URL not allowed: no scheme"},
    };
    for (const auto& r : refused)
        expect_error(call("open_url", std::string(R"({"url":")") + r.url + "\"}"), r.text);
    EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/auth/apple/start",
                                                "mailto:help@example.com", "tel:+441234"}));
}

TEST_F(Fixture, OpenUrlPassesTheSystemErrorOn) {
    open_failure = "Failed to find default application for URI";
    expect_error(call("open_url", R"({"url":"https://example.com/"})"),
                 "Failed to find default application for URI");
}

TEST_F(Fixture, CurrentDeepLinksAreNullUntilTheFirstOpening) {
    expect_ok(call("current_deep_links", "{}"), "null");
    links.receive({"quelvio://auth/callback?ticket=x"});
    expect_ok(call("current_deep_links", "{}"), R"(["quelvio://auth/callback?ticket=x"])");
}

TEST_F(Fixture, CredentialsRoundTrip) {
    expect_ok(call("credential_get", R"({"key":"quelvio.auth.token"})"), "null");
    expect_ok(call("credential_set", R"({"key":"quelvio.auth.token","value":"t\"ok\u00e9n\n"})"), "null");
    EXPECT_EQ(credentials.data["quelvio.auth.token"], "t\"ok\xc3\xa9n\n");
    expect_ok(call("credential_get", R"({"key":"quelvio.auth.token"})"), "\"t\\\"ok\xc3\xa9n\\n\"");
    expect_ok(call("credential_remove", R"({"key":"quelvio.auth.token"})"), "null");
    expect_ok(call("credential_get", R"({"key":"quelvio.auth.token"})"), "null");
    // Removing what is not there is not an error.
    expect_ok(call("credential_remove", R"({"key":"quelvio.auth.token"})"), "null");
}

TEST_F(Fixture, CredentialKeysOutsideTheApplicationAreRefusedUntouched) {
    for (const char* key : {"other.key", "quelvio.", "quelvio", "", "Quelvio.auth.token", " quelvio.x"}) {
        std::string args = std::string(R"({"key":")") + key + R"(","value":"v"})";
        for (const char* name : {"credential_get", "credential_set", "credential_remove"}) {
            Reply reply = call(name, args);
            EXPECT_TRUE(reply.is_error) << name << " " << key;
            EXPECT_EQ(reply.body, std::string("credential key not allowed: ") + key);
        }
    }
    EXPECT_EQ(credentials.calls, 0);
}

TEST_F(Fixture, ANulInACredentialKeyOrValueIsRefusedNotCut) {
    const struct {
        const char* name;
        const char* args;
        const char* error;
    } cases[] = {
        {"credential_get", R"({"key":"quelvio.auth.token\u0000x"})",
         "credential key must not contain a NUL character"},
        {"credential_remove", R"({"key":"quelvio.auth.token\u0000"})",
         "credential key must not contain a NUL character"},
        {"credential_set", R"({"key":"quelvio.auth\u0000.token","value":"v"})",
         "credential key must not contain a NUL character"},
        {"credential_set", R"({"key":"quelvio.auth.token","value":"secret\u0000tail"})",
         "credential value must not contain a NUL character"},
        {"credential_set", R"({"key":"quelvio.auth.token","value":"\u0000"})",
         "credential value must not contain a NUL character"},
    };
    for (const auto& c : cases) expect_error(call(c.name, c.args), c.error);
    EXPECT_EQ(credentials.calls, 0);
    EXPECT_TRUE(credentials.data.empty());
}

// A shared pool as small as can be: one worker, so any job that hangs on it shows.
class OneWorkerPool final : public WorkerPool {
public:
    OneWorkerPool() : m_thread([this] { loop(); }) {}
    ~OneWorkerPool() override {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_ready.notify_one();
        m_thread.join();
    }
    void run(std::function<void()> work) override {
        {
            std::lock_guard lock(m_mutex);
            m_jobs.push_back(std::move(work));
        }
        m_ready.notify_one();
    }

private:
    void loop() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_ready.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_jobs.empty()) return;
            auto job = std::move(m_jobs.front());
            m_jobs.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<std::function<void()>> m_jobs;
    bool m_stopping = false;
    std::thread m_thread;
};

// A keyring that does not answer until it is let go.
class StuckCredentials final : public platform::CredentialStore {
public:
    Result<platform::StoredCredential> lookup(const std::string&) override { return Failure{wait()}; }
    ErrorText store(const std::string&, const std::string&) override { return wait(); }
    ErrorText clear(const std::string&) override { return wait(); }
    void let_go() {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }

private:
    // The text of a keyring that gave up.
    std::string wait() {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(20), [this] { return m_open; });
        return "the credential store did not answer in time";
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

TEST(CredentialQueue, AKeyringThatDoesNotAnswerNeverHoldsOpenUrl) {
    StuckCredentials keyring;
    DeepLinks links{"quelvio"};
    std::atomic<int> opened{0};
    ShellFacilities shell{"https://service.example",
                          [&opened](const std::string&) -> std::optional<std::string> {
                              ++opened;
                              return std::nullopt;
                          },
                          links, keyring};
    testing::RecordingApp app{"/nonexistent"};
    std::promise<std::string> url_answer;
    std::vector<std::promise<std::string>> credential_answers(4);
    {
        OneWorkerPool pool;
        Dispatcher dispatcher(app, pool, AccessRule{"main", "quelvio-app://app"});
        for (auto& command : shell_commands(shell)) dispatcher.add(std::move(command));
        const Caller page{"main", "quelvio-app://app"};
        const char* calls[] = {"credential_get\n{\"key\":\"quelvio.auth.session\"}",
                               "credential_get\n{\"key\":\"quelvio.auth.token\"}",
                               "credential_set\n{\"key\":\"quelvio.auth.token\",\"value\":\"t\"}",
                               "credential_remove\n{\"key\":\"quelvio.auth.session\"}"};
        for (std::size_t i = 0; i < credential_answers.size(); ++i)
            dispatcher.dispatch_message(page, calls[i], [&answer = credential_answers[i]](Reply r) {
                answer.set_value(envelope(r));
            });
        dispatcher.dispatch_message(page, "open_url\n{\"url\":\"https://example.com/\"}",
                                    [&url_answer](Reply r) { url_answer.set_value(envelope(r)); });

        auto url = url_answer.get_future();
        ASSERT_EQ(url.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(url.get(), R"({"ok":null})");
        EXPECT_EQ(opened.load(), 1);
        keyring.let_go();
    }
    for (auto& answer : credential_answers)
        EXPECT_EQ(answer.get_future().get(), R"({"error":"the credential store did not answer in time"})");
}

TEST_F(Fixture, CredentialStoreFailuresArePassedOnUnchanged) {
    credentials.failure = "credential store unavailable: Cannot autolaunch D-Bus without X11 $DISPLAY";
    for (const char* name : {"credential_get", "credential_set", "credential_remove"})
        expect_error(call(name, R"({"key":"quelvio.auth.session","value":"v"})"), *credentials.failure);
}

}  // namespace
}  // namespace quelvio
