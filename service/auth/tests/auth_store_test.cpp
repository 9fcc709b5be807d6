#include "auth/auth_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quelvio::service::auth {
namespace {

constexpr std::int64_t now = 1'700'000'000;

class AuthStoreTest : public testing::Test {
protected:
    void SetUp() override {
        std::string name = std::string("quelvio-auth-store-") +
                           testing::UnitTest::GetInstance()->current_test_info()->name();
        m_dir = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
        m_path = (m_dir / "auth.sqlite3").string();
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    // Everything the store wrote, main file and journal, as one text.
    std::string file_bytes() const {
        std::string all;
        for (const auto& entry : std::filesystem::directory_iterator(m_dir)) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            all += text.str();
        }
        return all;
    }

    std::filesystem::path m_dir;
    std::string m_path;
};

TEST_F(AuthStoreTest, SignInStateIsTakenOnceAndNotAfterItExpires) {
    AuthStore store(m_path);
    store.put_sign_in("state-1", {"google", "verifier-1"}, now, now + 600);
    store.put_sign_in("state-2", {"apple", "verifier-2"}, now, now + 600);
    EXPECT_EQ(store.pending_sign_ins(now), 2);

    std::optional<PendingSignIn> taken = store.take_sign_in("state-1", now + 599);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->provider, "google");
    EXPECT_EQ(taken->verifier, "verifier-1");
    EXPECT_FALSE(store.take_sign_in("state-1", now + 1).has_value()) << "a second use";
    EXPECT_FALSE(store.take_sign_in("state-unknown", now).has_value());
    EXPECT_FALSE(store.take_sign_in("state-2", now + 600).has_value()) << "expired";
    EXPECT_EQ(store.pending_sign_ins(now), 0);
}

TEST_F(AuthStoreTest, TicketIsRedeemedOnceIntoARefreshToken) {
    AuthStore store(m_path);
    store.put_ticket("ticket-1", "learner@example.com", now + 120);
    EXPECT_EQ(store.redeem_ticket("ticket-1", "refresh-1", now + 3600, now + 10), "learner@example.com");
    EXPECT_EQ(store.refresh_token_email("refresh-1", now + 10), "learner@example.com");

    EXPECT_FALSE(store.redeem_ticket("ticket-1", "refresh-2", now + 3600, now + 11).has_value())
        << "a second use";
    EXPECT_FALSE(store.redeem_ticket("ticket-unknown", "refresh-3", now + 3600, now).has_value());
    for (const char* unissued : {"refresh-2", "refresh-3"}) {
        EXPECT_FALSE(store.refresh_token_email(unissued, now).has_value()) << unissued;
    }
}

TEST_F(AuthStoreTest, ExpiredTicketIsRefusedAndGone) {
    AuthStore store(m_path);
    store.put_ticket("ticket-1", "learner@example.com", now + 120);
    EXPECT_FALSE(store.redeem_ticket("ticket-1", "refresh-1", now + 3600, now + 120).has_value());
    EXPECT_FALSE(store.refresh_token_email("refresh-1", now).has_value());
    // Had the refusal left the row, an earlier clock would now take it.
    EXPECT_FALSE(store.redeem_ticket("ticket-1", "refresh-1", now + 3600, now).has_value());
}

TEST_F(AuthStoreTest, RefreshTokenEndsWhenRevokedOrExpired) {
    AuthStore store(m_path);
    store.put_refresh_token("refresh-1", "a@example.com", now + 100);
    store.put_refresh_token("refresh-2", "b@example.com", now + 100);
    store.revoke_refresh_token("refresh-1");
    store.revoke_refresh_token("never-issued");
    EXPECT_FALSE(store.refresh_token_email("refresh-1", now).has_value());
    EXPECT_EQ(store.refresh_token_email("refresh-2", now + 99), "b@example.com");
    EXPECT_FALSE(store.refresh_token_email("refresh-2", now + 100).has_value());
}

TEST_F(AuthStoreTest, ReplicasSharingTheFileSeeOneAnothersRowsOnce) {
    AuthStore first(m_path);
    AuthStore second(m_path);
    first.put_sign_in("state-1", {"yandex", "verifier-1"}, now, now + 600);
    first.put_ticket("ticket-1", "learner@example.com", now + 120);
    EXPECT_TRUE(second.take_sign_in("state-1", now).has_value());
    EXPECT_FALSE(first.take_sign_in("state-1", now).has_value());
    EXPECT_EQ(second.redeem_ticket("ticket-1", "refresh-1", now + 3600, now), "learner@example.com");
    EXPECT_FALSE(first.redeem_ticket("ticket-1", "refresh-2", now + 3600, now).has_value());
    EXPECT_EQ(first.refresh_token_email("refresh-1", now), "learner@example.com");
}

TEST_F(AuthStoreTest, SecretsAreKeptOnlyAsDigestsInAnOwnerOnlyFile) {
    {
        AuthStore store(m_path);
        store.put_sign_in("state-secret-0123456789", {"google", "verifier"}, now, now + 600);
        store.put_ticket("ticket-secret-0123456789", "learner@example.com", now + 120);
        store.put_refresh_token("refresh-secret-0123456789", "learner@example.com", now + 100);
    }
    std::string bytes = file_bytes();
    ASSERT_NE(bytes.find("learner@example.com"), std::string::npos) << "the rows are in the files read";
    for (const char* secret : {"state-secret", "ticket-secret", "refresh-secret"}) {
        EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
    }
    struct stat info {};
    ASSERT_EQ(::stat(m_path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);
}

TEST_F(AuthStoreTest, SweepDeletesExpiredRowsOnly) {
    AuthStore store(m_path);
    store.put_refresh_token("old", "a@example.com", now - 1);
    store.put_refresh_token("live", "b@example.com", now + 100);
    store.put_ticket("old-ticket", "a@example.com", now - 1);
    store.put_ticket("live-ticket", "b@example.com", now + 100);
    store.sweep(now);
    // A clock turned back shows whether the expired rows are still there.
    EXPECT_FALSE(store.refresh_token_email("old", now - 100).has_value());
    EXPECT_FALSE(store.redeem_ticket("old-ticket", "r1", now + 100, now - 100).has_value());
    EXPECT_TRUE(store.refresh_token_email("live", now).has_value());
    EXPECT_TRUE(store.redeem_ticket("live-ticket", "r2", now + 100, now).has_value());
}

TEST_F(AuthStoreTest, UnopenableFileIsAnErrorNamingIt) {
    std::string inside_a_file = m_path + "/nested.sqlite3";
    { std::ofstream(m_path) << "x"; }
    try {
        AuthStore store(inside_a_file);
        FAIL() << "opened " << inside_a_file;
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find(inside_a_file), std::string::npos) << error.what();
    }
}

}  // namespace
}  // namespace quelvio::service::auth
