#include "auth/auth_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <cstdio>
#include <vector>

#include "auth/crypto.hpp"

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

// The tokens a sign-in or renewal numbered `n` hands out: refresh-n and access-n.
IssuedTokens issued(int n, std::int64_t at = now) {
    return {"refresh-" + std::to_string(n), at + 3600, "access-" + std::to_string(n), at + 600};
}

using Outcome = Renewal::Outcome;

TEST_F(AuthStoreTest, SignInStateIsTakenOnceAndNotAfterItExpires) {
    AuthStore store(m_path);
    store.put_sign_in("state-1", {"google", "verifier-1", ""}, "198.51.100.1", now, now + 600, 100);
    store.put_sign_in("state-2", {"apple", "verifier-2", ""}, "198.51.100.1", now, now + 600, 100);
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

TEST_F(AuthStoreTest, AFullTableDropsTheBusiestClientsOldestStartsAndKeepsALearnersRecentOne) {
    AuthStore store(m_path);
    constexpr std::int64_t most = 10;
    store.put_sign_in("learner-old", {"google", "v", ""}, "192.0.2.1", now, now + 600, most);
    store.put_sign_in("learner", {"google", "v", ""}, "192.0.2.2", now + 5, now + 605, most);
    for (int i = 0; i < 200; ++i) {
        store.put_sign_in("flood-" + std::to_string(i), {"google", "v", ""}, "203.0.113.66", now + 1 + i / 20,
                          now + 600, most);
    }
    EXPECT_LE(store.pending_sign_ins(now + 10), most);
    EXPECT_TRUE(store.take_sign_in("flood-199", now + 10).has_value()) << "the newest of the flood stays";
    EXPECT_FALSE(store.take_sign_in("flood-0", now + 10).has_value());
    EXPECT_TRUE(store.take_sign_in("learner", now + 10).has_value());
    EXPECT_TRUE(store.take_sign_in("learner-old", now + 10).has_value())
        << "only the busiest client loses starts";

    // Many clients with one start each: the oldest start goes, never the recent one.
    AuthStore spread((m_dir / "spread.sqlite3").string());
    for (int i = 0; i < most - 1; ++i)
        spread.put_sign_in("one-" + std::to_string(i), {"google", "v", ""}, "198.51.100." + std::to_string(i), now,
                           now + 600, most);
    spread.put_sign_in("learner", {"google", "v", ""}, "192.0.2.2", now + 30, now + 630, most);
    spread.put_sign_in("latecomer", {"google", "v", ""}, "192.0.2.3", now + 31, now + 631, most);
    EXPECT_EQ(spread.pending_sign_ins(now + 31), most);
    EXPECT_TRUE(spread.take_sign_in("learner", now + 31).has_value());
    EXPECT_TRUE(spread.take_sign_in("latecomer", now + 31).has_value());
}

TEST_F(AuthStoreTest, TicketIsRedeemedOnceIntoASignIn) {
    AuthStore store(m_path);
    store.put_ticket("ticket-1", "learner@example.com", now + 120);
    EXPECT_EQ(store.redeem_ticket("ticket-1", "", issued(1), now + 10).email, "learner@example.com");
    EXPECT_FALSE(store.redeem_ticket("ticket-1", "", issued(2), now + 11).redeemed()) << "a second use";
    EXPECT_FALSE(store.redeem_ticket("ticket-unknown", "", issued(3), now).redeemed());
    for (const char* unissued : {"refresh-2", "refresh-3"}) {
        EXPECT_EQ(store.renew(unissued, issued(9), now).outcome, Outcome::refused) << unissued;
    }
    const Renewal renewal = store.renew("refresh-1", issued(4), now + 10);
    EXPECT_EQ(renewal.outcome, Outcome::renewed);
    EXPECT_EQ(renewal.email, "learner@example.com");
}

using Redeemed = Redemption::Outcome;

TEST_F(AuthStoreTest, ATicketGoesOnlyToTheApplicationThatStartedItsSignIn) {
    // The example pair of the PKCE standard (RFC 7636, appendix B).
    const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
    const std::string challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
    AuthStore store(m_path);
    store.put_sign_in("state-1", {"google", "provider-verifier", challenge}, "192.0.2.1", now, now + 600, 100);
    store.put_sign_in("state-2", {"google", "provider-verifier", ""}, "192.0.2.1", now, now + 600, 100);
    EXPECT_EQ(store.take_sign_in("state-1", now)->app_challenge, challenge);
    EXPECT_EQ(store.take_sign_in("state-2", now)->app_challenge, "");

    struct Case {
        const char* what;
        std::string ticket_challenge;
        std::string presented;
        Redeemed outcome;
    };
    const Case cases[] = {
        {"its own application's verifier", challenge, verifier, Redeemed::redeemed},
        {"another application's verifier", challenge, "another-applications-verifier-0123456789abcd",
         Redeemed::wrong_verifier},
        {"no verifier (an application that sends none, given the link)", challenge, "", Redeemed::wrong_verifier},
        {"the challenge in place of the verifier", challenge, challenge, Redeemed::wrong_verifier},
        {"a verifier for a ticket whose start sent no challenge", "", verifier, Redeemed::wrong_verifier},
        {"neither (an application that sends none, on its own sign-in)", "", "", Redeemed::redeemed},
    };
    int n = 0;
    for (const Case& c : cases) {
        ++n;
        const std::string ticket = "ticket-" + std::to_string(n);
        store.put_ticket(ticket, "sender@example.com", now + 120, c.ticket_challenge);
        const Redemption redemption = store.redeem_ticket(ticket, c.presented, issued(n), now);
        EXPECT_EQ(redemption.outcome, c.outcome) << c.what;
        const bool redeemed = c.outcome == Redeemed::redeemed;
        EXPECT_EQ(redemption.email, redeemed ? "sender@example.com" : "") << c.what;
        // Only a redeemed ticket starts a sign-in, and any ticket is spent by its first use.
        EXPECT_EQ(store.renew("refresh-" + std::to_string(n), issued(100 + n), now).outcome,
                  redeemed ? Outcome::renewed : Outcome::refused)
            << c.what;
        EXPECT_EQ(store.redeem_ticket(ticket, c.ticket_challenge.empty() ? "" : verifier, issued(200 + n), now).outcome,
                  Redeemed::refused)
            << c.what;
    }
}

TEST_F(AuthStoreTest, ExpiredTicketIsRefusedAndGone) {
    AuthStore store(m_path);
    store.put_ticket("ticket-1", "learner@example.com", now + 120);
    EXPECT_FALSE(store.redeem_ticket("ticket-1", "", issued(1), now + 120).redeemed());
    EXPECT_EQ(store.renew("refresh-1", issued(2), now).outcome, Outcome::refused);
    // Had the refusal left the row, an earlier clock would now take it.
    EXPECT_FALSE(store.redeem_ticket("ticket-1", "", issued(1), now).redeemed());
}

TEST_F(AuthStoreTest, EachRenewalSpendsItsTokenAndAReusedOneEndsTheWholeSignIn) {
    AuthStore store(m_path);
    store.put_ticket("ticket-1", "a@example.com", now + 120);
    store.put_ticket("ticket-2", "b@example.com", now + 120);
    ASSERT_TRUE(store.redeem_ticket("ticket-1", "", issued(1), now).redeemed());
    ASSERT_TRUE(store.redeem_ticket("ticket-2", "", issued(20), now).redeemed());

    EXPECT_EQ(store.renew("refresh-1", issued(2), now + 1).outcome, Outcome::renewed);
    EXPECT_EQ(store.renew("refresh-2", issued(3), now + 2).outcome, Outcome::renewed);
    for (const char* id : {"access-1", "access-2", "access-3"})
        EXPECT_FALSE(store.access_token_denied(id, now + 2)) << id;

    // refresh-1 was spent: whoever presents it now is one of two holders.
    EXPECT_EQ(store.renew("refresh-1", issued(4), now + 3).outcome, Outcome::reused);
    for (const char* token : {"refresh-1", "refresh-2", "refresh-3", "refresh-4"})
        EXPECT_EQ(store.renew(token, issued(5), now + 4).outcome, Outcome::refused) << token;
    for (const char* id : {"access-1", "access-2", "access-3"})
        EXPECT_TRUE(store.access_token_denied(id, now + 4)) << id;
    EXPECT_FALSE(store.access_token_denied("access-4", now + 4)) << "never handed out";

    EXPECT_FALSE(store.access_token_denied("access-20", now + 4)) << "another sign-in goes on";
    EXPECT_EQ(store.renew("refresh-20", issued(21), now + 4).outcome, Outcome::renewed);
}

TEST_F(AuthStoreTest, LogoutEndsTheSignInAndDeniesItsAccessTokensUntilTheyWouldHaveExpired) {
    AuthStore store(m_path);
    store.put_ticket("ticket-1", "a@example.com", now + 120);
    ASSERT_TRUE(store.redeem_ticket("ticket-1", "", issued(1), now).redeemed());
    ASSERT_EQ(store.renew("refresh-1", issued(2, now + 100), now + 100).outcome, Outcome::renewed);
    // With the spent first token as well as with the live one.
    for (const char* presented : {"refresh-1", "refresh-2"}) {
        AuthStore replica((m_dir / (std::string(presented) + ".sqlite3")).string());
        replica.put_ticket("ticket-1", "a@example.com", now + 120);
        ASSERT_TRUE(replica.redeem_ticket("ticket-1", "", issued(1), now).redeemed());
        ASSERT_EQ(replica.renew("refresh-1", issued(2, now + 100), now + 100).outcome, Outcome::renewed);
        replica.end_sign_in(presented, now + 200);
        EXPECT_EQ(replica.renew("refresh-2", issued(3), now + 201).outcome, Outcome::refused) << presented;
        EXPECT_TRUE(replica.access_token_denied("access-1", now + 599)) << presented;
        EXPECT_TRUE(replica.access_token_denied("access-2", now + 699)) << presented;
    }
    store.end_sign_in("never-issued", now);
    store.end_sign_in("refresh-2", now + 200);
    // Once a token has expired, its entry goes at the next sweep.
    store.sweep(now + 600);
    EXPECT_FALSE(store.access_token_denied("access-1", now + 200)) << "swept at its expiry";
    EXPECT_TRUE(store.access_token_denied("access-2", now + 200));
}

TEST_F(AuthStoreTest, RefreshTokenEndsWhenItExpires) {
    AuthStore store(m_path);
    for (int n : {1, 2}) {
        store.put_ticket("ticket-" + std::to_string(n), "a@example.com", now + 120);
        ASSERT_TRUE(store.redeem_ticket("ticket-" + std::to_string(n), "", issued(n), now).redeemed());
    }
    EXPECT_EQ(store.renew("refresh-1", issued(3), now + 3599).outcome, Outcome::renewed);
    EXPECT_EQ(store.renew("refresh-2", issued(4), now + 3600).outcome, Outcome::refused);
}

TEST_F(AuthStoreTest, ReplicasSharingTheFileSeeOneAnothersRowsOnce) {
    AuthStore first(m_path);
    AuthStore second(m_path);
    first.put_sign_in("state-1", {"yandex", "verifier-1", ""}, "192.0.2.1", now, now + 600, 100);
    first.put_ticket("ticket-1", "learner@example.com", now + 120);
    EXPECT_TRUE(second.take_sign_in("state-1", now).has_value());
    EXPECT_FALSE(first.take_sign_in("state-1", now).has_value());
    EXPECT_EQ(second.redeem_ticket("ticket-1", "", issued(1), now).email, "learner@example.com");
    EXPECT_FALSE(first.redeem_ticket("ticket-1", "", issued(2), now).redeemed());
    EXPECT_EQ(first.renew("refresh-1", issued(3), now).outcome, Outcome::renewed);
    EXPECT_EQ(second.renew("refresh-1", issued(4), now).outcome, Outcome::reused);
    EXPECT_TRUE(first.access_token_denied("access-3", now));
}

TEST_F(AuthStoreTest, SecretsAreKeptOnlyAsDigestsInAnOwnerOnlyFile) {
    {
        AuthStore store(m_path);
        store.put_sign_in("state-secret-0123456789", {"google", "verifier", ""}, "192.0.2.1", now, now + 600, 100);
        store.put_ticket("ticket-secret-0123456789", "learner@example.com", now + 120);
        store.put_ticket("ticket-2", "learner@example.com", now + 120);
        store.redeem_ticket("ticket-2", "", {"refresh-secret-0123456789", now + 100, "id-1", now + 100}, now);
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
    store.put_ticket("ticket-old", "a@example.com", now - 10);
    store.put_ticket("ticket-live", "b@example.com", now - 10);
    ASSERT_TRUE(store.redeem_ticket("ticket-live", "", {"old", now - 1, "", 0}, now - 20).redeemed());
    store.put_ticket("ticket-live", "b@example.com", now + 100);
    ASSERT_TRUE(store.redeem_ticket("ticket-live", "", {"live", now + 100, "", 0}, now).redeemed());
    store.put_ticket("old-ticket", "a@example.com", now - 1);
    store.put_ticket("live-ticket", "b@example.com", now + 100);
    store.sweep(now);
    // A clock turned back shows whether the expired rows are still there.
    EXPECT_EQ(store.renew("old", issued(1), now - 100).outcome, Outcome::refused);
    EXPECT_FALSE(store.redeem_ticket("old-ticket", "", issued(2), now - 100).redeemed());
    EXPECT_EQ(store.renew("live", issued(3), now).outcome, Outcome::renewed);
    EXPECT_TRUE(store.redeem_ticket("live-ticket", "", issued(4), now).redeemed());
}

// The first release's database: no user_version, the three tables without the later columns.
void write_first_release_database(const std::string& path) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
    const std::string refresh_hash = sha256_hex("old-refresh");
    const std::string state_hash = sha256_hex("old-state");
    const std::string sql =
        "PRAGMA journal_mode=WAL;"
        "CREATE TABLE sign_ins (state_hash BLOB PRIMARY KEY, provider TEXT NOT NULL, verifier TEXT NOT NULL,"
        " expires_at INTEGER NOT NULL) WITHOUT ROWID;"
        "CREATE INDEX sign_ins_expiry ON sign_ins (expires_at);"
        "CREATE TABLE tickets (ticket_hash BLOB PRIMARY KEY, email TEXT NOT NULL, expires_at INTEGER NOT NULL)"
        " WITHOUT ROWID;"
        "CREATE INDEX tickets_expiry ON tickets (expires_at);"
        "CREATE TABLE refresh_tokens (token_hash BLOB PRIMARY KEY, email TEXT NOT NULL,"
        " expires_at INTEGER NOT NULL) WITHOUT ROWID;"
        "CREATE INDEX refresh_tokens_expiry ON refresh_tokens (expires_at);"
        "INSERT INTO refresh_tokens VALUES (x'" + refresh_hash + "', 'old@example.com', " +
        std::to_string(now + 1000) + ");"
        "INSERT INTO sign_ins VALUES (x'" + state_hash + "', 'google', 'old-verifier', " +
        std::to_string(now + 600) + ");";
    ASSERT_EQ(sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db.get());
}

std::int64_t user_version(const std::string& path) {
    sqlite3* raw = nullptr;
    sqlite3_open(path.c_str(), &raw);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db.get(), "PRAGMA user_version", -1, &statement, nullptr);
    std::int64_t version = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
    sqlite3_finalize(statement);
    return version;
}

TEST_F(AuthStoreTest, AFirstReleaseDatabaseIsUpgradedInPlaceAndKeepsItsSignIns) {
    write_first_release_database(m_path);
    ASSERT_EQ(user_version(m_path), 0);
    {
        AuthStore store(m_path);
        EXPECT_GT(user_version(m_path), 0);
        std::optional<PendingSignIn> pending = store.take_sign_in("old-state", now);
        ASSERT_TRUE(pending.has_value());
        EXPECT_EQ(pending->verifier, "old-verifier");
        EXPECT_EQ(pending->app_challenge, "");
        const Renewal renewal = store.renew("old-refresh", issued(1), now);
        EXPECT_EQ(renewal.outcome, Outcome::renewed);
        EXPECT_EQ(renewal.email, "old@example.com");
    }
    // Opened again (another replica, a restart): nothing is upgraded twice.
    const std::int64_t version = user_version(m_path);
    AuthStore again(m_path);
    EXPECT_EQ(user_version(m_path), version);
    EXPECT_EQ(again.renew("old-refresh", issued(2), now).outcome, Outcome::reused);
    EXPECT_TRUE(again.access_token_denied("access-1", now));
}

// A database of the release before the application's challenge: schema 1, with a sign-in
// under way (started and its ticket handed out) while the service is upgraded.
void write_version_1_database(const std::string& path) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
    const std::string sql =
        "PRAGMA journal_mode=WAL;"
        "CREATE TABLE sign_ins (state_hash BLOB PRIMARY KEY, provider TEXT NOT NULL, verifier TEXT NOT NULL,"
        " expires_at INTEGER NOT NULL, client TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL DEFAULT 0)"
        " WITHOUT ROWID;"
        "CREATE TABLE tickets (ticket_hash BLOB PRIMARY KEY, email TEXT NOT NULL, expires_at INTEGER NOT NULL)"
        " WITHOUT ROWID;"
        "CREATE TABLE refresh_tokens (token_hash BLOB PRIMARY KEY, email TEXT NOT NULL,"
        " expires_at INTEGER NOT NULL, family BLOB, spent INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID;"
        "CREATE TABLE access_tokens (token_id TEXT PRIMARY KEY, family BLOB NOT NULL, expires_at INTEGER NOT NULL)"
        " WITHOUT ROWID;"
        "CREATE TABLE denied_access_tokens (token_id TEXT PRIMARY KEY, expires_at INTEGER NOT NULL) WITHOUT ROWID;"
        "INSERT INTO sign_ins VALUES (x'" + sha256_hex("v1-state") + "', 'yandex', 'v1-verifier', " +
        std::to_string(now + 600) + ", '192.0.2.1', " + std::to_string(now) + ");"
        "INSERT INTO tickets VALUES (x'" + sha256_hex("v1-ticket") + "', 'v1@example.com', " +
        std::to_string(now + 120) + ");"
        "INSERT INTO tickets VALUES (x'" + sha256_hex("v1-ticket-2") + "', 'v1@example.com', " +
        std::to_string(now + 120) + ");"
        "PRAGMA user_version = 1;";
    ASSERT_EQ(sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db.get());
}

TEST_F(AuthStoreTest, AVersionOneDatabaseIsUpgradedAndItsSignInsUnderWayFinish) {
    write_version_1_database(m_path);
    AuthStore store(m_path);
    EXPECT_GT(user_version(m_path), 1);
    std::optional<PendingSignIn> pending = store.take_sign_in("v1-state", now);
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->verifier, "v1-verifier");
    EXPECT_EQ(pending->app_challenge, "") << "started without the application's challenge";
    // Its ticket was handed to an application that sends no verifier, and binds to none.
    const Redemption redemption = store.redeem_ticket("v1-ticket", "", issued(1), now);
    EXPECT_TRUE(redemption.redeemed());
    EXPECT_EQ(redemption.email, "v1@example.com");
    EXPECT_EQ(store.redeem_ticket("v1-ticket-2", "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk", issued(2), now).outcome,
              Redeemed::wrong_verifier);
    store.put_sign_in("new-state", {"google", "v", "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"}, "192.0.2.1", now,
                      now + 600, 100);
    EXPECT_EQ(store.take_sign_in("new-state", now)->app_challenge, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// Replicas are processes: SQLite's locks between processes are not those between threads.
TEST_F(AuthStoreTest, ReplicasStartingTogetherOnANewFileAllOpenIt) {
    for (int round = 0; round < 5; ++round) {
        const std::string path = (m_dir / ("together-" + std::to_string(round) + ".sqlite3")).string();
        std::vector<pid_t> replicas;
        for (int i = 0; i < 4; ++i) {
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                try {
                    AuthStore store(path);
                    store.put_ticket("ticket-" + std::to_string(i), "a@example.com", now + 120);
                    ::_exit(0);
                } catch (const std::exception& error) {
                    std::fprintf(stderr, "replica %d: %s\n", i, error.what());
                    ::_exit(1);
                }
            }
            replicas.push_back(pid);
        }
        for (const pid_t pid : replicas) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
        }
    }
}

TEST_F(AuthStoreTest, ADatabaseOfANewerVersionIsRefused) {
    { AuthStore store(m_path); }
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(m_path.c_str(), &raw), SQLITE_OK);
        sqlite3_exec(raw, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
        sqlite3_close(raw);
    }
    try {
        AuthStore store(m_path);
        FAIL() << "opened a database of schema 99";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("newer"), std::string::npos) << error.what();
    }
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
