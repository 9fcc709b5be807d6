// The store's commands: what the page may send, what it gets back, and the order in
// which the bridge runs them.

#include "store/store_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/dispatcher.hpp"
#include "common/testing/recording_app.hpp"
#include "common/testing/thread_pool.hpp"
#include "mounts.hpp"
#include "printing.hpp"

using namespace quelvio;
using namespace std::chrono_literals;
using quelvio::store::Entry;
using quelvio::testing::TempFolder;

namespace {

std::string refusal_of_ops(std::string_view json) {
    auto result = read_store_ops(json);
    auto* refused = std::get_if<std::string>(&result);
    return refused ? *refused : "<accepted>";
}

std::string refusal_of_entries(std::string_view json) {
    auto result = read_store_entries(json);
    auto* refused = std::get_if<std::string>(&result);
    return refused ? *refused : "<accepted>";
}

}  // namespace

TEST(StoreCommands, ReadsOpsInTheirOrder) {
    auto result = read_store_ops(
        R"([{"key":"quelvio.a","value":"x \"y\" \u00e9"},{"key":"quelvio.b","remove":true},{"key":"quelvio.a","value":""}])");
    ASSERT_TRUE(std::holds_alternative<std::vector<store::Op>>(result)) << std::get<std::string>(result);
    const auto& ops = std::get<std::vector<store::Op>>(result);
    ASSERT_EQ(ops.size(), 3u);
    EXPECT_EQ(ops[0].key, "quelvio.a");
    EXPECT_EQ(ops[0].value, "x \"y\" \xc3\xa9");
    EXPECT_EQ(ops[1].key, "quelvio.b");
    EXPECT_EQ(ops[1].value, std::nullopt);
    EXPECT_EQ(ops[2].value, "");
}

TEST(StoreCommands, RefusesTheWholeCallForAnyBadOp) {
    const std::string long_key = "quelvio." + std::string(store_max_key_bytes, 'k');
    const struct {
        std::string json;
        std::string refusal;
    } cases[] = {
        {R"({"key":"quelvio.a","value":"x"})", "`ops` must be a list"},
        {R"([{"key":"quelvio.a","value":"x"}, 3])", "op 1: not an object"},
        {R"([{"value":"x"}])", "op 0: `key` must be text"},
        {R"([{"key":7,"value":"x"}])", "op 0: `key` must be text"},
        {R"([{"key":"other.a","value":"x"}])", "op 0: a stored key must begin with \"quelvio.\""},
        {R"([{"key":"quelvio.a"}])", "op 0: `value` must be text"},
        {R"([{"key":"quelvio.a","value":null}])", "op 0: `value` must be text"},
        {R"([{"key":"quelvio.a","value":{"x":1}}])", "op 0: `value` must be text"},
        {R"([{"key":"quelvio.a","remove":false,"value":"x"}])", "op 0: `remove` may only be true"},
        {R"([{"key":"quelvio.a","remove":"yes"}])", "op 0: `remove` may only be true"},
        {R"([{"key":"quelvio.a","value":"x","remove":true}])",
         "op 0: an op either writes a `value` or is a `remove`, not both"},
        {R"([{"key":"quelvio.a","remove":true,"value":null}])",
         "op 0: an op either writes a `value` or is a `remove`, not both"},
        {R"([{"key":"quelvio.a\u0000b","value":"x"}])",
         "op 0: a stored key must not contain a NUL character"},
        {R"([{"key":"quelvio.a","value":"x"},{"key":"quelvio.b","value":"x\u0000"}])",
         "op 1: a stored value must not contain a NUL character"},
        {R"([{"key":")" + long_key + R"(","value":"x"}])", "op 0: a stored key is too long"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal_of_ops(c.json), c.refusal) << c.json;
}

TEST(StoreCommands, ReadsImportEntriesAndRefusesBadOnes) {
    auto result = read_store_entries(R"({"quelvio.settings":"{\"a\":1}","quelvio.welcome.seen":"1"})");
    ASSERT_TRUE(std::holds_alternative<std::vector<Entry>>(result));
    EXPECT_EQ(std::get<std::vector<Entry>>(result),
              (std::vector<Entry>{{"quelvio.settings", R"({"a":1})"}, {"quelvio.welcome.seen", "1"}}));

    EXPECT_EQ(refusal_of_entries("[]"), "`entries` must be an object");
    EXPECT_EQ(refusal_of_entries(R"({"quelvio.a":1})"), "the value of \"quelvio.a\" must be text");
    EXPECT_EQ(refusal_of_entries(R"({"theme":"dark"})"), "a stored key must begin with \"quelvio.\"");
    EXPECT_EQ(refusal_of_entries(R"({"quelvio.a":"\u0000"})"),
              "a stored value must not contain a NUL character");
}

TEST(StoreCommands, ACallOfMoreThanTheCapIsRefused) {
    const std::string value(store_max_call_bytes - 64, 'v');
    const std::string fits = R"([{"key":"quelvio.a","value":")" + value + R"("}])";
    EXPECT_EQ(refusal_of_ops(fits), "<accepted>");
    EXPECT_EQ(refusal_of_ops(R"([{"key":"quelvio.a","value":")" + value + std::string(64, 'v') + R"("}])"),
              "too much to store in one call");
    EXPECT_EQ(refusal_of_entries(R"({"quelvio.a":")" + value + std::string(64, 'v') + R"("})"),
              "too much to store in one call");
}

TEST(StoreCommands, SnapshotJsonCarriesEveryEntryAndTheErrorOnlyWhenThereIsOne) {
    StoreSnapshot snapshot;
    snapshot.entries = {{"quelvio.a", "say \"hi\"\n"}, {"quelvio.b", "\xc3\xa9"}};
    snapshot.imported = true;
    snapshot.writable = true;
    EXPECT_EQ(to_json(snapshot),
              R"({"entries":{"quelvio.a":"say \"hi\"\n","quelvio.b":"é"},"imported":true,"writable":true})");
    EXPECT_EQ(
        to_json(StoreSnapshot{{}, false, false, "attempt to write a readonly database", ""}),
        R"({"entries":{},"imported":false,"writable":false,"error":"attempt to write a readonly database"})");
    EXPECT_EQ(
        to_json(StoreSnapshot{{}, true, true, "", "/data/store.damaged-20261215-011900.sqlite3"}),
        R"({"entries":{},"imported":true,"writable":true,"damagedCopy":"/data/store.damaged-20261215-011900.sqlite3"})");
}

namespace {

const AccessRule kRule{"main", "quelvio-app://app"};
const Caller kPage{"main", "quelvio-app://app"};

class Answers {
public:
    Dispatcher::Answer for_call(int id) {
        return [this, id](Reply reply) {
            std::lock_guard lock(m_mutex);
            m_order.push_back(id);
            m_replies[id] = std::move(reply);
            m_changed.notify_all();
        };
    }
    bool wait_for(std::size_t count) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 20s, [&] { return m_replies.size() >= count; });
    }
    Reply of(int id) {
        std::lock_guard lock(m_mutex);
        return m_replies.at(id);
    }
    std::vector<int> order() {
        std::lock_guard lock(m_mutex);
        return m_order;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<int, Reply> m_replies;
    std::vector<int> m_order;
};

std::string write_args(int n) {
    const std::string value = std::to_string(n);
    return R"({"ops":[{"key":"quelvio.last","value":")" + value + R"("},{"key":"quelvio.n)" + value +
           R"(","value":")" + value + R"("}]})";
}

}  // namespace

TEST(StoreCommands, RunInArrivalOrderWhileASynchronousCommandIsBusy) {
    TempFolder temp;
    Answers answers;
    quelvio::testing::RecordingApp app{temp.path()};
    quelvio::testing::ThreadPool pool;
    Store store;
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    constexpr int kWrites = 60;
    {
        Dispatcher dispatcher(app, pool, kRule);
        for (auto& command : store_commands(store)) dispatcher.add(std::move(command));
        // A long recognition holds the command thread until the writes are all answered.
        dispatcher.add(Command{"transcribe", RunOn::command_thread, {}, [&](const Args&, AppHandle&) {
                                   opened.wait_for(20s);
                                   return Reply::null();
                               }});
        dispatcher.dispatch(kPage, "transcribe", "{}", answers.for_call(-1));

        dispatcher.dispatch(kPage, "store_load", "{}", answers.for_call(0));
        for (int n = 1; n <= kWrites; ++n)
            dispatcher.dispatch(kPage, "store_write", write_args(n), answers.for_call(n));
        dispatcher.dispatch(kPage, "store_write", R"({"ops":[{"key":"quelvio.bad\u0000","value":"x"}]})",
                            answers.for_call(kWrites + 1));
        dispatcher.dispatch(kPage, "store_import",
                            R"({"entries":{"quelvio.last":"old","quelvio.voice":"1"}})",
                            answers.for_call(kWrites + 2));
        dispatcher.dispatch(kPage, "store_write", R"({"ops":"nothing"})", answers.for_call(kWrites + 3));
        ASSERT_TRUE(answers.wait_for(kWrites + 4));
        gate.set_value();
        ASSERT_TRUE(answers.wait_for(kWrites + 5));
    }
    std::vector<int> expected;
    for (int n = 0; n <= kWrites + 3; ++n) expected.push_back(n);
    expected.push_back(-1);
    EXPECT_EQ(answers.order(), expected);

    EXPECT_EQ(answers.of(0).body, R"({"entries":{},"imported":false,"writable":true})");
    for (int n = 1; n <= kWrites; ++n) EXPECT_EQ(answers.of(n).body, "null") << n;
    EXPECT_EQ(answers.of(kWrites + 1).body, "op 0: a stored key must not contain a NUL character");
    EXPECT_TRUE(answers.of(kWrites + 1).is_error);
    EXPECT_EQ(answers.of(kWrites + 3).body, "`ops` must be a list");

    // The import came after every write: the last written value stays.
    const std::string imported = answers.of(kWrites + 2).body;
    EXPECT_NE(imported.find(R"("quelvio.last":")" + std::to_string(kWrites) + "\""), std::string::npos)
        << imported;
    EXPECT_NE(imported.find(R"("quelvio.voice":"1")"), std::string::npos);
    EXPECT_NE(imported.find(R"("imported":true)"), std::string::npos);

    const StoreSnapshot after = Store().load(temp.path());
    EXPECT_EQ(after.entries.size(), static_cast<std::size_t>(kWrites + 2));
}
