// The sign-in store's calls, the same on both kinds: a SQLite file and a PostgreSQL server
// (a throwaway cluster, postgres_test_server.hpp). Then what only one kind has: the file's
// own upgrades and mode, the server's migrations, reconnection and the URL's password.
#include "auth/auth_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "auth/crypto.hpp"
#include "auth/postgres_auth_store.hpp"
#include "auth/postgres_connection.hpp"
#include "auth/postgres_schema.hpp"
#include "auth/sqlite_auth_store.hpp"
#include "postgres_test_server.hpp"

namespace quelvio::service::auth {
namespace {

// A fixed clock: every store call takes its time as an argument, so the tests move it forward or
// back freely.
constexpr std::int64_t now = 1'700'000'000;

// Names the directory by kind, test name and process id, so concurrent runs of the same test don't
// share files.
std::filesystem::path fresh_temp_dir(const std::string& kind) {
    const auto* test = testing::UnitTest::GetInstance()->current_test_info();
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("quelvio-" + kind + "-" + test->name() + "-" + std::to_string(::getpid()));
    // Clears what an earlier run with the same name left behind, then recreates the directory
    // empty.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// Where a test's stores live, by label: one label, one database that every store opened
// with it shares (as replicas do).
class StoreKind {
public:
    virtual ~StoreKind() = default;
    // Returns the address of the database for a label: a file path for SQLite, a URL for
    // PostgreSQL; the same label gives the same address.
    virtual std::string database(const std::string& label) = 0;
    // Opens a new store at an address from database(); two stores opened at one address act as two
    // replicas.
    virtual std::unique_ptr<AuthStore> open_at(const std::string& database) = 0;
};

class SqliteKind final : public StoreKind {
public:
    // Each test gets its own directory, which the destructor removes along with every store file
    // in it.
    SqliteKind() : m_dir(fresh_temp_dir("auth-store-sqlite")) {}
    ~SqliteKind() override { std::filesystem::remove_all(m_dir); }
    std::string database(const std::string& label) override {
        // Example: the label "auth" becomes auth.sqlite3 inside the test's directory.
        return (m_dir / (label + ".sqlite3")).string();
    }
    std::unique_ptr<AuthStore> open_at(const std::string& path) override {
        return std::make_unique<SqliteAuthStore>(path);
    }

private:
    std::filesystem::path m_dir;
};

class PostgresKind final : public StoreKind {
public:
    std::string database(const std::string& label) override {
        // operator[] inserts an empty URL for a label seen for the first time, which is the cue to
        // create that database; later calls reuse the stored URL.
        std::string& url = m_urls[label];
        if (url.empty()) url = m_databases.create(label);
        return url;
    }
    std::unique_ptr<AuthStore> open_at(const std::string& url) override {
        return std::make_unique<PostgresAuthStore>(url);
    }

private:
    // Creates one database per label through create(), which returns its URL.
    testing_postgres::TestDatabases m_databases;
    std::map<std::string, std::string> m_urls;
};

enum class Kind { sqlite, postgres };

class AuthStoreTest : public testing::TestWithParam<Kind> {
protected:
    // With the default label, two open() calls give two stores on one database, as two replicas
    // would be.
    std::unique_ptr<AuthStore> open(const std::string& label = "auth") {
        return m_kind->open_at(m_kind->database(label));
    }
    // GetParam() already works while the fixture is constructed, so the kind can be chosen in the
    // member initialiser.
    std::unique_ptr<StoreKind> m_kind = GetParam() == Kind::sqlite
                                            ? std::unique_ptr<StoreKind>(new SqliteKind)
                                            : std::unique_ptr<StoreKind>(new PostgresKind);
};

// Every TEST_P runs twice, once per kind, with Sqlite or Postgres in the test's name.
INSTANTIATE_TEST_SUITE_P(Both, AuthStoreTest, testing::Values(Kind::sqlite, Kind::postgres),
                         [](const testing::TestParamInfo<Kind>& kind) {
                             return kind.param == Kind::sqlite ? "Sqlite" : "Postgres";
                         });

// The tokens a sign-in or renewal numbered `n` hands out: refresh-n and access-n.
IssuedTokens issued(int n, std::int64_t at = now) {
    // Refresh lasts an hour and access ten minutes from `at`: issued(2, now + 100) expires
    // refresh-2 at now + 3700 and access-2 at now + 700.
    return {"refresh-" + std::to_string(n), at + 3600, "access-" + std::to_string(n), at + 600};
}

using Outcome = Renewal::Outcome;

TEST_P(AuthStoreTest, SignInStateIsTakenOnceAndNotAfterItExpires) {
    auto store = this->open();
    // The last argument is the table's limit; 100 is far above what this test fills, so nothing is
    // evicted.
    store->put_sign_in("state-1", {"google", "verifier-1", ""}, "198.51.100.1", now, now + 600, 100);
    store->put_sign_in("state-2", {"apple", "verifier-2", ""}, "198.51.100.1", now, now + 600, 100);
    EXPECT_EQ(store->pending_sign_ins(now), 2);

    // Expiry is at now + 600, so now + 599 is the last second at which the state can still be
    // taken.
    std::optional<PendingSignIn> taken = store->take_sign_in("state-1", now + 599);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->provider, "google");
    EXPECT_EQ(taken->verifier, "verifier-1");
    // Taking the state removes it, so an earlier time than expiry still finds nothing.
    EXPECT_FALSE(store->take_sign_in("state-1", now + 1).has_value()) << "a second use";
    EXPECT_FALSE(store->take_sign_in("state-unknown", now).has_value());
    // At exactly its expiry the state is refused, the other side of the boundary checked above.
    EXPECT_FALSE(store->take_sign_in("state-2", now + 600).has_value()) << "expired";
    // Counted at now, when state-2 would not yet have expired, zero shows that the refused take
    // removed its row as well.
    EXPECT_EQ(store->pending_sign_ins(now), 0);
}

TEST_P(AuthStoreTest, AFullTableDropsTheBusiestClientsOldestStartsAndKeepsALearnersRecentOne) {
    auto store = this->open();
    // A limit of 10 against 202 starts forces eviction again and again.
    constexpr std::int64_t most = 10;
    store->put_sign_in("learner-old", {"google", "v", ""}, "192.0.2.1", now, now + 600, most);
    store->put_sign_in("learner", {"google", "v", ""}, "192.0.2.2", now + 5, now + 605, most);
    // 200 starts from one address, twenty per second from now + 1 to now + 10, so some are older
    // and some newer than the learner's start at now + 5.
    for (int i = 0; i < 200; ++i) {
        store->put_sign_in("flood-" + std::to_string(i), {"google", "v", ""}, "203.0.113.66",
                           now + 1 + i / 20, now + 600, most);
    }
    // Whatever eviction happened, the table ends within its limit.
    EXPECT_LE(store->pending_sign_ins(now + 10), most);
    // Eviction takes the busiest client's oldest starts, so its newest survives while flood-0
    // goes.
    EXPECT_TRUE(store->take_sign_in("flood-199", now + 10).has_value()) << "the newest of the flood stays";
    EXPECT_FALSE(store->take_sign_in("flood-0", now + 10).has_value());
    EXPECT_TRUE(store->take_sign_in("learner", now + 10).has_value());
    // learner-old is the oldest start of all yet survives, because its client has just one start.
    EXPECT_TRUE(store->take_sign_in("learner-old", now + 10).has_value())
        << "only the busiest client loses starts";

    // Many clients with one start each: the oldest start goes, never the recent one.
    auto spread = this->open("spread");
    // Nine clients with one start each at now, then two newer starts from other addresses: the
    // latecomer is the eleventh start against a limit of ten.
    for (int i = 0; i < most - 1; ++i)
        spread->put_sign_in("one-" + std::to_string(i), {"google", "v", ""},
                            "198.51.100." + std::to_string(i), now, now + 600, most);
    spread->put_sign_in("learner", {"google", "v", ""}, "192.0.2.2", now + 30, now + 630, most);
    spread->put_sign_in("latecomer", {"google", "v", ""}, "192.0.2.3", now + 31, now + 631, most);
    // Exactly ten remain, so admitting the latecomer evicted one start, and that start was one of
    // the older ones.
    EXPECT_EQ(spread->pending_sign_ins(now + 31), most);
    EXPECT_TRUE(spread->take_sign_in("learner", now + 31).has_value());
    EXPECT_TRUE(spread->take_sign_in("latecomer", now + 31).has_value());
}

TEST_P(AuthStoreTest, TicketIsRedeemedOnceIntoASignIn) {
    auto store = this->open();
    store->put_ticket("ticket-1", "learner@example.com", now + 120);
    EXPECT_EQ(store->redeem_ticket("ticket-1", "", issued(1), now + 10).email, "learner@example.com");
    // The first redemption removed the ticket, so the second fails and issued(2) is never stored.
    EXPECT_FALSE(store->redeem_ticket("ticket-1", "", issued(2), now + 11).redeemed()) << "a second use";
    EXPECT_FALSE(store->redeem_ticket("ticket-unknown", "", issued(3), now).redeemed());
    // Tokens offered with the failed redemptions were never recorded, so they cannot renew.
    for (const char* unissued : {"refresh-2", "refresh-3"}) {
        EXPECT_EQ(store->renew(unissued, issued(9), now).outcome, Outcome::refused) << unissued;
    }
    // refresh-1 from the redeemed ticket renews and carries the ticket's email into the renewal.
    const Renewal renewal = store->renew("refresh-1", issued(4), now + 10);
    EXPECT_EQ(renewal.outcome, Outcome::renewed);
    EXPECT_EQ(renewal.email, "learner@example.com");
}

using Redeemed = Redemption::Outcome;

TEST_P(AuthStoreTest, ATicketGoesOnlyToTheApplicationThatStartedItsSignIn) {
    // The example pair of the PKCE standard (RFC 7636, appendix B).
    const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
    const std::string challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
    auto store = this->open();
    // state-1 carries the application's challenge through the pending sign-in; state-2 has none,
    // which reads back as empty.
    store->put_sign_in("state-1", {"google", "provider-verifier", challenge}, "192.0.2.1", now, now + 600,
                       100);
    store->put_sign_in("state-2", {"google", "provider-verifier", ""}, "192.0.2.1", now, now + 600, 100);
    EXPECT_EQ(store->take_sign_in("state-1", now)->app_challenge, challenge);
    EXPECT_EQ(store->take_sign_in("state-2", now)->app_challenge, "");

    struct Case {
        const char* what;
        std::string ticket_challenge;
        std::string presented;
        Redeemed outcome;
    };
    // Only a matching pair redeems: the verifier whose hash is the ticket's challenge, or no
    // verifier against no challenge; anything else, even the challenge itself, is wrong_verifier.
    const Case cases[] = {
        {"its own application's verifier", challenge, verifier, Redeemed::redeemed},
        {"another application's verifier", challenge, "another-applications-verifier-0123456789abcd",
         Redeemed::wrong_verifier},
        {"no verifier (an application that sends none, given the link)", challenge, "",
         Redeemed::wrong_verifier},
        {"the challenge in place of the verifier", challenge, challenge, Redeemed::wrong_verifier},
        {"a verifier for a ticket whose start sent no challenge", "", verifier, Redeemed::wrong_verifier},
        {"neither (an application that sends none, on its own sign-in)", "", "", Redeemed::redeemed},
    };
    // n gives each case its own ticket and token numbers, so one case's refresh token can't renew
    // in another.
    int n = 0;
    for (const Case& c : cases) {
        ++n;
        const std::string ticket = "ticket-" + std::to_string(n);
        store->put_ticket(ticket, "sender@example.com", now + 120, c.ticket_challenge);
        const Redemption redemption = store->redeem_ticket(ticket, c.presented, issued(n), now);
        EXPECT_EQ(redemption.outcome, c.outcome) << c.what;
        const bool redeemed = c.outcome == Redeemed::redeemed;
        // A ticket that is not redeemed returns no email.
        EXPECT_EQ(redemption.email, redeemed ? "sender@example.com" : "") << c.what;
        // Only a redeemed ticket starts a sign-in, and any ticket is spent by its first use.
        EXPECT_EQ(store->renew("refresh-" + std::to_string(n), issued(100 + n), now).outcome,
                  redeemed ? Outcome::renewed : Outcome::refused)
            << c.what;
        // A second try is refused even with the matching verifier, because the first try used up
        // the ticket whatever its outcome.
        EXPECT_EQ(
            store->redeem_ticket(ticket, c.ticket_challenge.empty() ? "" : verifier, issued(200 + n), now)
                .outcome,
            Redeemed::refused)
            << c.what;
    }
}

TEST_P(AuthStoreTest, ExpiredTicketIsRefusedAndGone) {
    auto store = this->open();
    store->put_ticket("ticket-1", "learner@example.com", now + 120);
    // The ticket expires at now + 120 and is refused at exactly that second.
    EXPECT_FALSE(store->redeem_ticket("ticket-1", "", issued(1), now + 120).redeemed());
    // The refused redemption stored none of the tokens offered with it.
    EXPECT_EQ(store->renew("refresh-1", issued(2), now).outcome, Outcome::refused);
    // Had the refusal left the row, an earlier clock would now take it.
    EXPECT_FALSE(store->redeem_ticket("ticket-1", "", issued(1), now).redeemed());
}

TEST_P(AuthStoreTest, EachRenewalSpendsItsTokenAndAReusedOneEndsTheWholeSignIn) {
    auto store = this->open();
    store->put_ticket("ticket-1", "a@example.com", now + 120);
    store->put_ticket("ticket-2", "b@example.com", now + 120);
    // Two separate sign-ins, so ending the first can be checked against the second.
    ASSERT_TRUE(store->redeem_ticket("ticket-1", "", issued(1), now).redeemed());
    ASSERT_TRUE(store->redeem_ticket("ticket-2", "", issued(20), now).redeemed());

    // refresh-1 is spent for refresh-2, and refresh-2 for refresh-3, all in one family of tokens.
    EXPECT_EQ(store->renew("refresh-1", issued(2), now + 1).outcome, Outcome::renewed);
    EXPECT_EQ(store->renew("refresh-2", issued(3), now + 2).outcome, Outcome::renewed);
    for (const char* id : {"access-1", "access-2", "access-3"})
        EXPECT_FALSE(store->access_token_denied(id, now + 2)) << id;

    // refresh-1 was spent: whoever presents it now is one of two holders.
    EXPECT_EQ(store->renew("refresh-1", issued(4), now + 3).outcome, Outcome::reused);
    // After the reuse the whole family is ended: spent, live and newly offered tokens are all
    // refused, and refresh-4 from the reuse was never issued.
    for (const char* token : {"refresh-1", "refresh-2", "refresh-3", "refresh-4"})
        EXPECT_EQ(store->renew(token, issued(5), now + 4).outcome, Outcome::refused) << token;
    // Every access token the family handed out is denied from then on.
    for (const char* id : {"access-1", "access-2", "access-3"})
        EXPECT_TRUE(store->access_token_denied(id, now + 4)) << id;
    // access-4 came with the reuse, which stored nothing, so there is no entry to deny.
    EXPECT_FALSE(store->access_token_denied("access-4", now + 4)) << "never handed out";

    // The sign-in started from ticket-2 belongs to another family and goes on untouched.
    EXPECT_FALSE(store->access_token_denied("access-20", now + 4)) << "another sign-in goes on";
    EXPECT_EQ(store->renew("refresh-20", issued(21), now + 4).outcome, Outcome::renewed);
}

TEST_P(AuthStoreTest, LogoutEndsTheSignInAndDeniesItsAccessTokensUntilTheyWouldHaveExpired) {
    auto store = this->open();
    store->put_ticket("ticket-1", "a@example.com", now + 120);
    ASSERT_TRUE(store->redeem_ticket("ticket-1", "", issued(1), now).redeemed());
    // The renewal at now + 100 gives refresh-2 and access-2, expiring at now + 3700 and now + 700.
    ASSERT_EQ(store->renew("refresh-1", issued(2, now + 100), now + 100).outcome, Outcome::renewed);
    // With the spent first token as well as with the live one.
    for (const char* presented : {"refresh-1", "refresh-2"}) {
        // Each presented token gets its own database, labelled by the token, so each run starts
        // from a fresh sign-in.
        auto replica = this->open(presented);
        replica->put_ticket("ticket-1", "a@example.com", now + 120);
        ASSERT_TRUE(replica->redeem_ticket("ticket-1", "", issued(1), now).redeemed());
        ASSERT_EQ(replica->renew("refresh-1", issued(2, now + 100), now + 100).outcome, Outcome::renewed);
        // Logging out with either the spent or the live token ends the whole family.
        replica->end_sign_in(presented, now + 200);
        EXPECT_EQ(replica->renew("refresh-2", issued(3), now + 201).outcome, Outcome::refused) << presented;
        // access-1 expires at now + 600 and access-2 at now + 700; both stay denied up to their
        // last second.
        EXPECT_TRUE(replica->access_token_denied("access-1", now + 599)) << presented;
        EXPECT_TRUE(replica->access_token_denied("access-2", now + 699)) << presented;
    }
    // Ending a token that was never issued ends nothing and throws nothing.
    store->end_sign_in("never-issued", now);
    store->end_sign_in("refresh-2", now + 200);
    // Once a token has expired, its entry goes at the next sweep.
    store->sweep(now + 600);
    // access-1 expired at now + 600, so the sweep removed its entry; asking at now + 200 shows the
    // entry is gone.
    EXPECT_FALSE(store->access_token_denied("access-1", now + 200)) << "swept at its expiry";
    // access-2 lasts until now + 700, so its entry survives the sweep at now + 600.
    EXPECT_TRUE(store->access_token_denied("access-2", now + 200));
}

TEST_P(AuthStoreTest, RefreshTokenEndsWhenItExpires) {
    auto store = this->open();
    // Both sign-ins' refresh tokens expire at now + 3600.
    for (int n : {1, 2}) {
        store->put_ticket("ticket-" + std::to_string(n), "a@example.com", now + 120);
        ASSERT_TRUE(store->redeem_ticket("ticket-" + std::to_string(n), "", issued(n), now).redeemed());
    }
    // One second before expiry the token renews; at the expiry itself the other token is refused.
    EXPECT_EQ(store->renew("refresh-1", issued(3), now + 3599).outcome, Outcome::renewed);
    EXPECT_EQ(store->renew("refresh-2", issued(4), now + 3600).outcome, Outcome::refused);
}

TEST_P(AuthStoreTest, ReplicasSharingTheDatabaseSeeOneAnothersRowsOnce) {
    auto first = this->open();
    auto second = this->open();
    first->put_sign_in("state-1", {"yandex", "verifier-1", ""}, "192.0.2.1", now, now + 600, 100);
    first->put_ticket("ticket-1", "learner@example.com", now + 120);
    // A row written through one store is visible through the other, and taking it there removes it
    // for both.
    EXPECT_TRUE(second->take_sign_in("state-1", now).has_value());
    EXPECT_FALSE(first->take_sign_in("state-1", now).has_value());
    EXPECT_EQ(second->redeem_ticket("ticket-1", "", issued(1), now).email, "learner@example.com");
    EXPECT_FALSE(first->redeem_ticket("ticket-1", "", issued(2), now).redeemed());
    // refresh-1 was stored by the second store's redemption; renewing it through the first spends
    // it, so the second presenting it is a reuse.
    EXPECT_EQ(first->renew("refresh-1", issued(3), now).outcome, Outcome::renewed);
    EXPECT_EQ(second->renew("refresh-1", issued(4), now).outcome, Outcome::reused);
    // access-3 came from the first store's renewal; the reuse through the second ended the family,
    // and the first sees the denial.
    EXPECT_TRUE(first->access_token_denied("access-3", now));
}

TEST_P(AuthStoreTest, SweepDeletesExpiredRowsOnly) {
    auto store = this->open();
    store->put_ticket("ticket-old", "a@example.com", now - 10);
    store->put_ticket("ticket-live", "b@example.com", now - 10);
    // Redeemed at now - 20, before the ticket's expiry, into a refresh token that had already
    // expired at now - 1.
    ASSERT_TRUE(store->redeem_ticket("ticket-live", "", {"old", now - 1, "", 0}, now - 20).redeemed());
    // The redemption removed the ticket, so a ticket of the same name can be put again, this time
    // into a live token.
    store->put_ticket("ticket-live", "b@example.com", now + 100);
    ASSERT_TRUE(store->redeem_ticket("ticket-live", "", {"live", now + 100, "", 0}, now).redeemed());
    // An expired and a live ticket are left unredeemed for the sweep.
    store->put_ticket("old-ticket", "a@example.com", now - 1);
    store->put_ticket("live-ticket", "b@example.com", now + 100);
    // Sweeping at now removes the rows that expired before now and keeps those expiring after it.
    store->sweep(now);
    // A clock turned back shows whether the expired rows are still there.
    EXPECT_EQ(store->renew("old", issued(1), now - 100).outcome, Outcome::refused);
    // At now - 100 the old rows would be valid again, so the refusals show that the sweep deleted
    // them.
    EXPECT_FALSE(store->redeem_ticket("old-ticket", "", issued(2), now - 100).redeemed());
    // The live token and the live ticket both survive the sweep.
    EXPECT_EQ(store->renew("live", issued(3), now).outcome, Outcome::renewed);
    EXPECT_TRUE(store->redeem_ticket("live-ticket", "", issued(4), now).redeemed());
}

// Runs `work(replica)` on two threads at once, one per replica.
template <class Work>
void at_once(Work work) {
    // Both threads wait on the latch, so their work begins together and their calls overlap.
    std::latch start(2);
    // The jthreads join as the vector is destroyed when at_once returns, so it returns only after
    // both have finished.
    std::vector<std::jthread> threads;
    for (int replica = 0; replica < 2; ++replica) {
        threads.emplace_back([&, replica] {
            start.arrive_and_wait();
            work(replica);
        });
    }
}

// Each race is repeated fifty times to make a colliding interleaving likely.
constexpr int races = 50;

TEST_P(AuthStoreTest, TwoReplicasRacingForOneTicketRedeemItOnce) {
    // Two stores on one database act as two replicas.
    std::unique_ptr<AuthStore> replicas[] = {this->open(), this->open()};
    for (int i = 0; i < races; ++i)
        replicas[0]->put_ticket("race-" + std::to_string(i), "a@example.com", now + 120);
    // Each thread writes only its own row of the array, so the threads share no entry.
    Redemption outcomes[2][races];
    at_once([&](int replica) {
        for (int i = 0; i < races; ++i)
            outcomes[replica][i] = replicas[replica]->redeem_ticket("race-" + std::to_string(i), "",
                                                                    issued(1000 * replica + i), now);
    });
    for (int i = 0; i < races; ++i) {
        // Exactly one of the two replicas redeems each ticket.
        ASSERT_NE(outcomes[0][i].redeemed(), outcomes[1][i].redeemed()) << "ticket " << i;
        // The winner's refresh token renews through replica 1 whoever won, showing the row is
        // shared; the loser's is refused.
        const int winner = outcomes[0][i].redeemed() ? 0 : 1;
        // The winner's sign-in exists; the loser's tokens were never stored.
        EXPECT_EQ(
            replicas[1]->renew("refresh-" + std::to_string(1000 * winner + i), issued(5000 + i), now).outcome,
            Outcome::renewed);
        EXPECT_EQ(replicas[0]
                      ->renew("refresh-" + std::to_string(1000 * (1 - winner) + i), issued(6000 + i), now)
                      .outcome,
                  Outcome::refused);
    }
}

TEST_P(AuthStoreTest, TwoRenewalsRacingWithOneTokenRenewOnceAndEndTheSignIn) {
    std::unique_ptr<AuthStore> replicas[] = {this->open(), this->open()};
    for (int i = 0; i < races; ++i) {
        replicas[0]->put_ticket("ticket-" + std::to_string(i), "a@example.com", now + 120);
        // Before the race each of fifty sign-ins has refresh-i live.
        ASSERT_TRUE(replicas[0]->redeem_ticket("ticket-" + std::to_string(i), "", issued(i), now).redeemed());
    }
    Outcome outcomes[2][races];
    at_once([&](int replica) {
        for (int i = 0; i < races; ++i)
            outcomes[replica][i] =
                replicas[replica]
                    ->renew("refresh-" + std::to_string(i), issued(1000 * (replica + 1) + i), now)
                    .outcome;
    });
    for (int i = 0; i < races; ++i) {
        // One replica presents the token first and renews; the other then presents a spent token,
        // which counts as reuse.
        const bool first_won = outcomes[0][i] == Outcome::renewed;
        EXPECT_EQ(outcomes[first_won ? 1 : 0][i], Outcome::reused) << "race " << i;
        EXPECT_EQ(outcomes[first_won ? 0 : 1][i], Outcome::renewed) << "race " << i;
        // Taken for two holders: even the winner's new tokens are ended.
        const int winner_tokens = 1000 * (first_won ? 1 : 2) + i;
        EXPECT_EQ(replicas[0]->renew("refresh-" + std::to_string(winner_tokens), issued(9000), now).outcome,
                  Outcome::refused);
        // The access token the winner handed out is denied as well, because the reuse ended its
        // family.
        EXPECT_TRUE(replicas[1]->access_token_denied("access-" + std::to_string(winner_tokens), now));
    }
}

// A renewal of the live token racing a reuse of the spent one: whichever goes first, the
// family ends with no live token left (a renewal must not slip a new one in beside the end).
TEST_P(AuthStoreTest, ARenewalRacingAReuseLeavesNoLiveTokenOfTheSignIn) {
    std::unique_ptr<AuthStore> replicas[] = {this->open(), this->open()};
    for (int i = 0; i < races; ++i) {
        replicas[0]->put_ticket("ticket-" + std::to_string(i), "a@example.com", now + 120);
        ASSERT_TRUE(replicas[0]->redeem_ticket("ticket-" + std::to_string(i), "", issued(i), now).redeemed());
        // After this setup refresh-i is spent and refresh-(100 + i) is the live token of each
        // family.
        ASSERT_EQ(replicas[0]->renew("refresh-" + std::to_string(i), issued(100 + i), now).outcome,
                  Outcome::renewed);
    }
    Outcome renewals[races];
    Outcome reuses[races];
    at_once([&](int replica) {
        for (int i = 0; i < races; ++i) {
            if (replica == 0) {
                // Replica 0 renews the live token while replica 1 presents the spent one.
                renewals[i] =
                    replicas[0]->renew("refresh-" + std::to_string(100 + i), issued(200 + i), now).outcome;
            } else {
                reuses[i] = replicas[1]->renew("refresh-" + std::to_string(i), issued(300 + i), now).outcome;
            }
        }
    });
    for (int i = 0; i < races; ++i) {
        // The spent token is a reuse whichever replica ran first.
        EXPECT_EQ(reuses[i], Outcome::reused) << "race " << i;
        // The live token may renew before the end or be refused after it, but is not itself
        // counted as a reuse.
        EXPECT_NE(renewals[i], Outcome::reused) << "race " << i;
        // Afterwards no token of the family renews: the spent one, the live one, or either newly
        // offered one.
        for (int n : {100 + i, 200 + i, 300 + i})
            EXPECT_EQ(replicas[0]->renew("refresh-" + std::to_string(n), issued(9000), now).outcome,
                      Outcome::refused)
                << "race " << i << ", refresh-" << n;
        // A renewal that got in first handed out an access token, which the end denies.
        if (renewals[i] == Outcome::renewed) {
            EXPECT_TRUE(replicas[1]->access_token_denied("access-" + std::to_string(200 + i), now))
                << "race " << i;
        }
    }
}

// Replicas are processes: SQLite's locks between processes are not those between threads,
// and on PostgreSQL the first of them creates the tables while the others wait.
TEST_P(AuthStoreTest, ReplicasStartingTogetherOnANewDatabaseAllOpenIt) {
    // Five rounds, each on a new database, because the race happens only while the tables are
    // first created.
    for (int round = 0; round < 5; ++round) {
        // A new label per round gives a database whose tables don't exist yet.
        const std::string database = this->m_kind->database("together-" + std::to_string(round));
        std::vector<pid_t> replicas;
        // Four child processes open the same new database at once.
        for (int i = 0; i < 4; ++i) {
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            // The child reports by exit status alone, since a gtest assertion in a child process
            // would not reach the parent's results.
            if (pid == 0) {
                try {
                    // The child opens the database, which creates or upgrades the tables, and
                    // writes one ticket; _exit skips destructors, so the fixture copy doesn't
                    // remove the parent's directory.
                    std::unique_ptr<AuthStore> store = this->m_kind->open_at(database);
                    store->put_ticket("ticket-" + std::to_string(i), "a@example.com", now + 120);
                    ::_exit(0);
                } catch (const std::exception& error) {
                    // The reason goes to stderr, because the exit status alone can't say why
                    // opening failed.
                    std::fprintf(stderr, "replica %d: %s\n", i, error.what());
                    ::_exit(1);
                }
            }
            replicas.push_back(pid);
        }
        for (const pid_t pid : replicas) {
            int status = 0;
            // Waits for each child; a non-zero exit or death by signal fails the round.
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
        }
        // Opened again in the parent, the database must hold every child's ticket, so every
        // child's write landed.
        std::unique_ptr<AuthStore> store = this->m_kind->open_at(database);
        for (int i = 0; i < 4; ++i)
            EXPECT_TRUE(store->redeem_ticket("ticket-" + std::to_string(i), "", issued(i), now).redeemed())
                << "round " << round << ", replica " << i;
    }
}

// What only the SQLite file has: its mode, its own upgrades, its errors.
class SqliteAuthStoreTest : public testing::Test {
protected:
    void SetUp() override {
        m_dir = fresh_temp_dir("auth-store");
        // The store under test creates this file; the directory starts empty.
        m_path = (m_dir / "auth.sqlite3").string();
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    // Everything the store wrote, main file and journal, as one text.
    std::string file_bytes() const {
        // Reads every file in the directory, the main file and any journal beside it, and joins
        // their bytes.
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

TEST_F(SqliteAuthStoreTest, SecretsAreKeptOnlyAsDigestsInAnOwnerOnlyFile) {
    {
        // Scoped, so the store is closed before the files are read.
        SqliteAuthStore store(m_path);
        store.put_sign_in("state-secret-0123456789", {"google", "verifier", ""}, "192.0.2.1", now, now + 600,
                          100);
        store.put_ticket("ticket-secret-0123456789", "learner@example.com", now + 120);
        store.put_ticket("ticket-2", "learner@example.com", now + 120);
        // Redeeming stores a refresh token whose plain text is searched for below.
        store.redeem_ticket("ticket-2", "", {"refresh-secret-0123456789", now + 100, "id-1", now + 100}, now);
    }
    std::string bytes = file_bytes();
    // Finding the email shows the reading reached the rows, so a missing secret means it was not
    // written as plain text.
    ASSERT_NE(bytes.find("learner@example.com"), std::string::npos) << "the rows are in the files read";
    for (const char* secret : {"state-secret", "ticket-secret", "refresh-secret"}) {
        EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
    }
    struct stat info {};
    ASSERT_EQ(::stat(m_path.c_str(), &info), 0);
    // Only the owner's read and write bits may be set on the file.
    EXPECT_EQ(info.st_mode & 0777, 0600);
}

// The first release's database: no user_version, the three tables without the later columns.
void write_first_release_database(const std::string& path) {
    // Built straight through the SQLite C API so the file exists before any store touches it; the
    // handle closes when db leaves scope.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
    // Keyed by the SHA-256 digests of the secrets, so the store can find the old rows by hashing
    // what it is given.
    const std::string refresh_hash = sha256_hex("old-refresh");
    const std::string state_hash = sha256_hex("old-state");
    const std::string sql =
        "PRAGMA journal_mode=WAL;"
        "CREATE TABLE sign_ins (state_hash BLOB PRIMARY KEY, provider TEXT NOT NULL, verifier TEXT NOT NULL,"
        " expires_at INTEGER NOT NULL) WITHOUT ROWID;"
        "CREATE INDEX sign_ins_expiry ON sign_ins (expires_at);"
        "CREATE TABLE tickets (ticket_hash BLOB PRIMARY KEY, email TEXT NOT NULL, expires_at INTEGER NOT "
        "NULL)"
        " WITHOUT ROWID;"
        "CREATE INDEX tickets_expiry ON tickets (expires_at);"
        "CREATE TABLE refresh_tokens (token_hash BLOB PRIMARY KEY, email TEXT NOT NULL,"
        " expires_at INTEGER NOT NULL) WITHOUT ROWID;"
        "CREATE INDEX refresh_tokens_expiry ON refresh_tokens (expires_at);"
        "INSERT INTO refresh_tokens VALUES (x'" +
        refresh_hash + "', 'old@example.com', " + std::to_string(now + 1000) +
        ");"
        "INSERT INTO sign_ins VALUES (x'" +
        state_hash + "', 'google', 'old-verifier', " + std::to_string(now + 600) + ");";
    ASSERT_EQ(sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db.get());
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

TEST_F(SqliteAuthStoreTest, AFirstReleaseDatabaseIsUpgradedInPlaceAndKeepsItsSignIns) {
    write_first_release_database(m_path);
    // Version 0 confirms the file looks like a first-release one before the store opens it.
    ASSERT_EQ(user_version(m_path), 0);
    {
        SqliteAuthStore store(m_path);
        // The upgrade runs inside the constructor.
        EXPECT_GT(user_version(m_path), 0);
        // The old row, found by the digest of its state, survives the upgrade; the application's
        // challenge it lacked reads as empty.
        std::optional<PendingSignIn> pending = store.take_sign_in("old-state", now);
        ASSERT_TRUE(pending.has_value());
        EXPECT_EQ(pending->verifier, "old-verifier");
        EXPECT_EQ(pending->app_challenge, "");
        // The old refresh token still renews and keeps its email.
        const Renewal renewal = store.renew("old-refresh", issued(1), now);
        EXPECT_EQ(renewal.outcome, Outcome::renewed);
        EXPECT_EQ(renewal.email, "old@example.com");
    }
    // Opened again (another replica, a restart): nothing is upgraded twice.
    const std::int64_t version = user_version(m_path);
    // A second opening at the current version changes nothing and keeps the renewal made before.
    SqliteAuthStore again(m_path);
    EXPECT_EQ(user_version(m_path), version);
    // old-refresh was spent by the renewal above, so presenting it again is a reuse, which also
    // denies access-1 from that renewal.
    EXPECT_EQ(again.renew("old-refresh", issued(2), now).outcome, Outcome::reused);
    EXPECT_TRUE(again.access_token_denied("access-1", now));
}

// A database of the release before the application's challenge: schema 1, with a sign-in
// under way (started and its ticket handed out) while the service is upgraded.
void write_version_1_database(const std::string& path) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
    // Version 1 already has the client, the families and the access-token tables, but neither
    // sign_ins nor tickets has a column for the application's challenge.
    const std::string sql =
        "PRAGMA journal_mode=WAL;"
        "CREATE TABLE sign_ins (state_hash BLOB PRIMARY KEY, provider TEXT NOT NULL, verifier TEXT NOT NULL,"
        " expires_at INTEGER NOT NULL, client TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL DEFAULT "
        "0)"
        " WITHOUT ROWID;"
        "CREATE TABLE tickets (ticket_hash BLOB PRIMARY KEY, email TEXT NOT NULL, expires_at INTEGER NOT "
        "NULL)"
        " WITHOUT ROWID;"
        "CREATE TABLE refresh_tokens (token_hash BLOB PRIMARY KEY, email TEXT NOT NULL,"
        " expires_at INTEGER NOT NULL, family BLOB, spent INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID;"
        "CREATE TABLE access_tokens (token_id TEXT PRIMARY KEY, family BLOB NOT NULL, expires_at INTEGER NOT "
        "NULL)"
        " WITHOUT ROWID;"
        "CREATE TABLE denied_access_tokens (token_id TEXT PRIMARY KEY, expires_at INTEGER NOT NULL) WITHOUT "
        "ROWID;"
        "INSERT INTO sign_ins VALUES (x'" +
        sha256_hex("v1-state") + "', 'yandex', 'v1-verifier', " + std::to_string(now + 600) +
        ", '192.0.2.1', " + std::to_string(now) +
        ");"
        "INSERT INTO tickets VALUES (x'" +
        sha256_hex("v1-ticket") + "', 'v1@example.com', " + std::to_string(now + 120) +
        ");"
        "INSERT INTO tickets VALUES (x'" +
        sha256_hex("v1-ticket-2") + "', 'v1@example.com', " + std::to_string(now + 120) +
        ");"
        "PRAGMA user_version = 1;";
    ASSERT_EQ(sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db.get());
}

TEST_F(SqliteAuthStoreTest, AVersionOneDatabaseIsUpgradedAndItsSignInsUnderWayFinish) {
    write_version_1_database(m_path);
    SqliteAuthStore store(m_path);
    // Opening moves the file past version 1.
    EXPECT_GT(user_version(m_path), 1);
    std::optional<PendingSignIn> pending = store.take_sign_in("v1-state", now);
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->verifier, "v1-verifier");
    EXPECT_EQ(pending->app_challenge, "") << "started without the application's challenge";
    // Its ticket was handed to an application that sends no verifier, and binds to none.
    const Redemption redemption = store.redeem_ticket("v1-ticket", "", issued(1), now);
    EXPECT_TRUE(redemption.redeemed());
    EXPECT_EQ(redemption.email, "v1@example.com");
    // The same kind of ticket refuses a verifier with wrong_verifier.
    EXPECT_EQ(
        store.redeem_ticket("v1-ticket-2", "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk", issued(2), now)
            .outcome,
        Redeemed::wrong_verifier);
    // The upgraded table stores and returns a challenge for a new start.
    store.put_sign_in("new-state", {"google", "v", "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"},
                      "192.0.2.1", now, now + 600, 100);
    EXPECT_EQ(store.take_sign_in("new-state", now)->app_challenge,
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST_F(SqliteAuthStoreTest, ADatabaseOfANewerVersionIsRefused) {
    { SqliteAuthStore store(m_path); }
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(m_path.c_str(), &raw), SQLITE_OK);
        // Sets a schema number beyond any this store knows.
        sqlite3_exec(raw, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
        sqlite3_close(raw);
    }
    try {
        SqliteAuthStore store(m_path);
        FAIL() << "opened a database of schema 99";
    } catch (const std::runtime_error& error) {
        // The refusal must say the file is newer.
        EXPECT_NE(std::string(error.what()).find("newer"), std::string::npos) << error.what();
    }
}

TEST_F(SqliteAuthStoreTest, UnopenableFileIsAnErrorNamingIt) {
    // A path that runs through a regular file can't be opened whatever the permissions.
    std::string inside_a_file = m_path + "/nested.sqlite3";
    { std::ofstream(m_path) << "x"; }
    try {
        SqliteAuthStore store(inside_a_file);
        FAIL() << "opened " << inside_a_file;
    } catch (const std::runtime_error& error) {
        // The message includes the full path given.
        EXPECT_NE(std::string(error.what()).find(inside_a_file), std::string::npos) << error.what();
    }
}

// What only the PostgreSQL store has: its migrations, its password, its connections.
class PostgresAuthStoreTest : public testing::Test {
protected:
    // Runs one statement on the test's database.
    PostgresResult query(const std::string& sql) {
        // A fresh connection per query, apart from the store's own connections.
        PostgresTarget target(m_url);
        PostgresConnection connection(target);
        return connection.execute(sql.c_str());
    }
    // The highest migration step applied to the database.
    std::int64_t version() { return query("SELECT max(version)::bigint FROM schema_versions").bigint(0, 0); }

    testing_postgres::TestDatabases m_databases;
    // Declared after m_databases, so that member is constructed first and can create the database
    // here.
    std::string m_url = m_databases.create("own");
};

TEST_F(PostgresAuthStoreTest, SecretsAreKeptOnlyAsDigests) {
    {
        PostgresAuthStore store(m_url);
        store.put_sign_in("state-secret-0123456789", {"google", "verifier", ""}, "192.0.2.1", now, now + 600,
                          100);
        store.put_ticket("ticket-secret-0123456789", "learner@example.com", now + 120);
        store.put_ticket("ticket-2", "learner@example.com", now + 120);
        store.redeem_ticket("ticket-2", "", {"refresh-secret-0123456789", now + 100, "id-1", now + 100}, now);
    }
    std::string rows;
    for (const char* table : {"sign_ins", "tickets", "refresh_tokens", "access_tokens"}) {
        // row_to_json turns every column into text, so one search over the result covers all
        // columns.
        PostgresResult all = query(std::string("SELECT row_to_json(t)::text FROM ") + table + " t");
        for (int row = 0; row < all.rows(); ++row) rows += all.bytes(row, 0) + "\n";
    }
    ASSERT_NE(rows.find("learner@example.com"), std::string::npos) << "the rows are in the text read";
    // A bytea column reads as hex: the secret's own bytes would show as "7374617465…".
    const auto hex = [](std::string_view text) {
        constexpr const char* digits = "0123456789abcdef";
        std::string out;
        for (const unsigned char c : text) {
            // High then low four bits of each byte, in lowercase hex, as the server prints bytea.
            out += digits[c >> 4];
            out += digits[c & 15];
        }
        return out;
    };
    for (const std::string secret : {"state-secret", "ticket-secret", "refresh-secret"}) {
        EXPECT_EQ(rows.find(secret), std::string::npos) << secret;
        EXPECT_EQ(rows.find(hex(secret)), std::string::npos) << secret << " in hex";
    }
    // The refresh token's SHA-256 hex digest is there, so the token is stored, only hashed.
    EXPECT_NE(rows.find(sha256_hex("refresh-secret-0123456789")), std::string::npos) << "kept as its digest";
}

TEST_F(PostgresAuthStoreTest, MigrationsAreVersionedAndAnOlderDatabaseIsUpgradedInPlace) {
    { PostgresAuthStore store(m_url); }
    // Each step counts as one version, so a new database ends at the number of steps.
    const auto known = static_cast<std::int64_t>(postgres_schema_steps().size());
    ASSERT_EQ(version(), known);
    {
        PostgresAuthStore again(m_url);  // a restart, or another replica: nothing to do
        again.put_ticket("kept", "a@example.com", now + 120);
    }
    EXPECT_EQ(version(), known);

    // A later release's step upgrades the same database, keeping its rows, once only.
    std::vector<const char*> later(postgres_schema_steps().begin(), postgres_schema_steps().end());
    // An extra step with a default, so the existing row gains a value.
    later.push_back("ALTER TABLE tickets ADD COLUMN note text NOT NULL DEFAULT 'later'");
    PostgresTarget target(m_url);
    // Applied twice: the second run finds the version already at known + 1 and changes nothing.
    for (int run = 0; run < 2; ++run) {
        PostgresConnection connection(target);
        upgrade_postgres_schema(connection, later);
        EXPECT_EQ(version(), known + 1);
    }
    PostgresResult kept = query("SELECT email, note FROM tickets");
    ASSERT_EQ(kept.rows(), 1);
    EXPECT_EQ(kept.bytes(0, 0), "a@example.com");
    EXPECT_EQ(kept.bytes(0, 1), "later");

    // Which this release, knowing fewer steps, refuses to touch.
    try {
        // This store knows only the original steps, so a database one step ahead is refused.
        PostgresAuthStore older(m_url);
        FAIL() << "opened a database of a newer schema";
    } catch (const std::runtime_error& error) {
        const std::string text = error.what();
        EXPECT_NE(text.find("newer"), std::string::npos) << text;
        // The message names the server by host and port.
        EXPECT_NE(text.find("127.0.0.1:"), std::string::npos) << "names the server: " << text;
    }
}

TEST_F(PostgresAuthStoreTest, ErrorsNameTheServerButNeverThePassword) {
    // Searching from index 14 skips the colon of the scheme, so the first colon found ends the
    // user name and the password runs from there to '@'.
    const std::string password =
        m_url.substr(m_url.find(':', 14) + 1, m_url.find('@') - m_url.find(':', 14) - 1);
    // A long password makes finding it in an error message by chance unlikely.
    ASSERT_GE(password.size(), 16u) << m_url;
    const std::string host_and_db = m_url.substr(m_url.find('@') + 1);
    struct Case {
        const char* what;
        std::string url;
        std::string names;
        std::string secret;
    };
    // A wrong password that shares four characters with the real one, checked to be absent from
    // the errors as well.
    const std::string wrong = "not-the-password-" + password.substr(0, 4);
    // Each case gives what its error must name, the host and database, and the secret it must not
    // show.
    const Case cases[] = {
        {"a wrong password", "postgresql://quelvio:" + wrong + "@" + host_and_db, host_and_db, wrong},
        {"no such database", m_url + "_missing", host_and_db + "_missing", password},
        {"nothing listening", "postgres://quelvio:" + password + "@127.0.0.1:1/quelvio",
         "127.0.0.1:1/quelvio", password},
        {"a URL libpq cannot read", "postgresql://quelvio:" + password + "%zz@127.0.0.1/quelvio", "",
         password},
    };
    for (const Case& c : cases) {
        try {
            // Goes through open_auth_store, which picks the store from the URL.
            open_auth_store(c.url, "");
            ADD_FAILURE() << c.what << ": opened";
        } catch (const std::runtime_error& error) {
            const std::string text = error.what();
            EXPECT_EQ(text.find(c.secret), std::string::npos) << c.what << ": " << text;
            EXPECT_NE(text.find(c.names), std::string::npos) << c.what << ": " << text;
        }
    }
    // Only a URL with a password before '@' counts; a user alone or no user at all does not.
    EXPECT_TRUE(database_url_has_password(m_url));
    EXPECT_FALSE(database_url_has_password("postgresql://quelvio@db.example.com/quelvio"));
    EXPECT_FALSE(database_url_has_password("postgresql://db.example.com/quelvio?sslmode=require"));
    try {
        open_auth_store("mysql://user:" + password + "@db.example.com/quelvio", "");
        ADD_FAILURE() << "opened a database of another kind";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()).find(password), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find("postgresql://"), std::string::npos) << error.what();
    }
}

// A server restart or a proxy's idle cut closes the pool's connections under it.
TEST_F(PostgresAuthStoreTest, AConnectionTheServerDroppedIsReplacedOnce) {
    PostgresAuthStore store(m_url);
    // Both tickets are written while the store's connections are still up.
    store.put_ticket("before", "a@example.com", now + 120);
    store.put_ticket("after", "a@example.com", now + 120);
    // Terminates every client connection to this database except this query's own, which leaves
    // the store's.
    PostgresResult ended = query(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() AND "
        "backend_type = 'client backend' AND pid <> pg_backend_pid()");
    // At least one of the store's connections existed to be ended.
    ASSERT_GE(ended.rows(), 1) << "the store kept a connection open";
    // The store replaces the dropped connection and the call succeeds.
    EXPECT_TRUE(store.redeem_ticket("before", "", issued(1), now).redeemed());
    EXPECT_FALSE(store.access_token_denied("access-1", now));
    EXPECT_EQ(store.renew("refresh-1", issued(2), now).outcome, Outcome::renewed);
}

TEST_F(PostgresAuthStoreTest, MoreThreadsThanConnectionsTakeTurns) {
    // A pool of two connections shared by eight threads.
    PostgresAuthStore store(m_url, 2);
    constexpr int threads = 8;
    constexpr int each = 25;
    for (int t = 0; t < threads; ++t) {
        for (int i = 0; i < each; ++i)
            store.put_ticket("t" + std::to_string(t) + "-" + std::to_string(i), "a@example.com", now + 120);
    }
    std::atomic<int> redeemed{0};
    {
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                for (int i = 0; i < each; ++i) {
                    const std::string ticket = "t" + std::to_string(t) + "-" + std::to_string(i);
                    // Each ticket is redeemed only by its own thread, so all 200 should succeed.
                    if (store.redeem_ticket(ticket, "", issued(t * 1000 + i), now).redeemed()) ++redeemed;
                    store.access_token_denied("access-" + std::to_string(t * 1000 + i), now);
                }
            });
        }
    }
    EXPECT_EQ(redeemed.load(), threads * each);
    // At most three client backends: the pool's two and the one of this query.
    EXPECT_LE(query("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                    "backend_type = 'client backend'")
                  .bigint(0, 0),
              3)
        << "two of the store's, one of this query";
}

}  // namespace
}  // namespace quelvio::service::auth
