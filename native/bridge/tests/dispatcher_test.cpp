#include "bridge/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/recording_app.hpp"
#include "common/testing/thread_pool.hpp"

using namespace quelvio;
using namespace std::chrono_literals;

namespace {

const AccessRule kRule{"main", "quelvio-app://app"};
const Caller kPage{"main", "quelvio-app://app"};

const std::filesystem::path kDataDir = "/nonexistent/quelvio-test";

using quelvio::testing::RecordingApp;
using quelvio::testing::ThreadPool;

// Holds work until the test runs it, so "returns at once, answers later" is visible.
class ManualPool : public WorkerPool {
public:
    void run(std::function<void()> work) override {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(work));
    }
    std::size_t pending() {
        std::lock_guard lock(m_mutex);
        return m_jobs.size();
    }
    void run_all() {
        std::vector<std::function<void()>> jobs;
        {
            std::lock_guard lock(m_mutex);
            jobs.swap(m_jobs);
        }
        for (auto& job : jobs) job();
    }
    void drop_all() {
        std::lock_guard lock(m_mutex);
        m_jobs.clear();
    }

private:
    std::mutex m_mutex;
    std::vector<std::function<void()>> m_jobs;
};

class RefusingPool : public WorkerPool {
public:
    void run(std::function<void()>) override { throw std::runtime_error("pool is shut down"); }
};

// Collects answers by call id from any thread; counts every answer a call gets. Each test
// declares it first, so it outlives any pool still holding work that answers into it.
class Answers {
public:
    Dispatcher::Answer for_call(int id) {
        return [this, id](Reply reply) {
            std::lock_guard lock(m_mutex);
            m_replies[id].push_back(std::move(reply));
            m_changed.notify_all();
        };
    }
    // Waits until `count` calls have answers (a generous bound keeps a broken build from hanging).
    bool wait_for(std::size_t count) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 20s, [&] { return m_replies.size() >= count; });
    }
    std::size_t answered() {
        std::lock_guard lock(m_mutex);
        return m_replies.size();
    }
    std::vector<Reply> of(int id) {
        std::lock_guard lock(m_mutex);
        return m_replies[id];
    }
    Reply only(int id) {
        auto replies = of(id);
        EXPECT_EQ(replies.size(), 1u) << "call " << id << " must get exactly one answer";
        return replies.empty() ? Reply::error("<no answer>") : replies.front();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<int, std::vector<Reply>> m_replies;
};

Command command(std::string name, RunOn run_on, std::function<Reply(const Args&, AppHandle&)> run,
                std::vector<ArgSpec> args = {}) {
    return Command{std::move(name), run_on, std::move(args), std::move(run)};
}

}  // namespace

TEST(Dispatcher, RefusesUnknownNamesAndForeignCallersWithoutRunning) {
    Answers answers;
    RecordingApp app{kDataDir};
    ManualPool pool;
    std::atomic<int> runs{0};
    {
        Dispatcher dispatcher(app, pool, kRule);
        dispatcher.add(command("clear_models", RunOn::command_thread, [&](const Args&, AppHandle&) {
            ++runs;
            return Reply::null();
        }));
        dispatcher.add(command("prepare_stt", RunOn::worker_pool, [&](const Args&, AppHandle&) {
            ++runs;
            return Reply::null();
        }));

        const struct {
            Caller caller;
            const char* name;
            const char* error_start;
        } cases[] = {
            {kPage, "nope", "command not found: nope"},
            {kPage, "Clear_models", "command not found: Clear_models"},
            {kPage, "", "command not found: "},
            {{"other", "quelvio-app://app"}, "clear_models", "not allowed"},
            {{"main", "https://example.com"}, "clear_models", "not allowed"},
            {{"main", "quelvio-app://app.evil"}, "prepare_stt", "not allowed"},
            {{"main", ""}, "prepare_stt", "not allowed"},
            {{"Main", "quelvio-app://app"}, "clear_models", "not allowed"},
            {{"", ""}, "nope", "not allowed"},  // the caller is checked before the name
        };
        int id = 0;
        for (const auto& c : cases) {
            // Refusals answer before dispatch returns.
            dispatcher.dispatch(c.caller, c.name, "{}", answers.for_call(id));
            SCOPED_TRACE(std::string(c.caller.window_label) + " " + c.caller.origin + " " + c.name);
            EXPECT_EQ(answers.of(id).size(), 1u);
            const Reply reply = answers.only(id);
            EXPECT_TRUE(reply.is_error);
            EXPECT_EQ(reply.body.rfind(c.error_start, 0), 0u) << reply.body;
            ++id;
        }
        EXPECT_EQ(pool.pending(), 0u);
    }
    EXPECT_EQ(runs.load(), 0);
}

TEST(Dispatcher, ArgumentsAreReadWhereTheCommandRunsAndErrorsKeepTheCommandFromRunning) {
    Answers answers;
    RecordingApp app{kDataDir};
    ManualPool pool;
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::atomic<int> runs{0};
    Dispatcher dispatcher(app, pool, kRule);
    dispatcher.add(command("hold", RunOn::command_thread, [&](const Args&, AppHandle&) {
        opened.wait_for(20s);
        return Reply::null();
    }));
    dispatcher.add(command("synthesize", RunOn::command_thread,
                           [&](const Args& args, AppHandle&) {
                               ++runs;
                               return Reply::ok(std::to_string(args.int32("sid")) + args.text("text"));
                           },
                           {{"text", ArgType::string}, {"sid", ArgType::int32}}));
    dispatcher.add(command("open_url", RunOn::worker_pool,
                           [&](const Args& args, AppHandle&) { return Reply::ok(args.text("url")); },
                           {{"url", ArgType::string}}));

    // While the command thread is busy, nothing is read on the calling thread: even a
    // malformed text waits for its turn there.
    dispatcher.dispatch(kPage, "hold", "{}", answers.for_call(0));
    dispatcher.dispatch(kPage, "synthesize", R"({"text":"Hi","sid":1.5})", answers.for_call(1));
    dispatcher.dispatch(kPage, "synthesize", R"({"text":"Hi","sid":"2"})", answers.for_call(2));
    dispatcher.dispatch_message(kPage, "synthesize\nnot json", answers.for_call(3));
    dispatcher.dispatch(kPage, "synthesize", R"({"text":"Hi","sid":7})", answers.for_call(4));
    dispatcher.dispatch(kPage, "open_url", R"({"url":5})", answers.for_call(5));
    EXPECT_EQ(answers.answered(), 0u);
    gate.set_value();
    ASSERT_TRUE(answers.wait_for(5));
    EXPECT_EQ(answers.only(1).body, "invalid args `sid` for command `synthesize`: expected a 32-bit integer");
    EXPECT_EQ(answers.only(2).body, "invalid args `sid` for command `synthesize`: expected a 32-bit integer");
    EXPECT_EQ(answers.only(3).body, "invalid args for command `synthesize`: expected a JSON object");
    const Reply good = answers.only(4);
    EXPECT_FALSE(good.is_error);
    EXPECT_EQ(good.body, "7Hi");
    EXPECT_EQ(runs.load(), 1);

    // An asynchronous command's arguments are read on the worker.
    EXPECT_EQ(answers.of(5).size(), 0u);
    pool.run_all();
    EXPECT_EQ(answers.only(5).body, "invalid args `url` for command `open_url`: expected a string");
}

TEST(Dispatcher, OwnQueueCommandsNeverHoldTheSharedWorkersOrTheCommandThread) {
    Answers answers;
    RecordingApp app{kDataDir};
    ThreadPool pool;
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::atomic<int> stuck{0};
    std::mutex mutex;
    std::vector<std::thread::id> queue_threads;
    {
        Dispatcher dispatcher(app, pool, kRule);
        // A keyring that does not answer until the test lets it.
        dispatcher.add(command("credential_get", RunOn::own_queue, [&](const Args&, AppHandle&) {
            {
                std::lock_guard lock(mutex);
                queue_threads.push_back(std::this_thread::get_id());
            }
            ++stuck;
            opened.wait_for(20s);
            return Reply::ok("\"token\"");
        }));
        dispatcher.add(
            command("open_url", RunOn::worker_pool, [](const Args&, AppHandle&) { return Reply::null(); }));
        dispatcher.add(command("app_config", RunOn::command_thread,
                               [](const Args&, AppHandle&) { return Reply::null(); }));

        constexpr int kStuck = 6;
        for (int n = 0; n < kStuck; ++n)
            dispatcher.dispatch(kPage, "credential_get", "{}", answers.for_call(n));
        dispatcher.dispatch(kPage, "open_url", "{}", answers.for_call(100));
        dispatcher.dispatch(kPage, "app_config", "{}", answers.for_call(101));
        ASSERT_TRUE(answers.wait_for(2));
        EXPECT_FALSE(answers.only(100).is_error);
        EXPECT_FALSE(answers.only(101).is_error);
        // Two at a time: the rest wait in the queue, not on the shared workers.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(stuck.load(), 2);
        gate.set_value();
        ASSERT_TRUE(answers.wait_for(kStuck + 2));
        for (int n = 0; n < kStuck; ++n) EXPECT_EQ(answers.only(n).body, "\"token\"");
    }
    for (const auto& id : queue_threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(Dispatcher, SynchronousCommandsRunOneAtATimeInArrivalOrderOnOneOtherThread) {
    Answers answers;
    RecordingApp app{kDataDir};
    ManualPool pool;
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();

    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::atomic<int> active{0}, most_active{0};

    auto body = [&](const Args& args, AppHandle&) {
        const int now = ++active;
        int seen = most_active.load();
        while (now > seen && !most_active.compare_exchange_weak(seen, now)) {
        }
        const int n = args.int32("n");
        if (n == 0) opened.wait_for(20s);    // the first call holds the queue until the test opens it
        std::this_thread::sleep_for(100us);  // widen the window in which overlap would show
        {
            std::lock_guard lock(mutex);
            order.push_back(n);
            threads.push_back(std::this_thread::get_id());
        }
        --active;
        return Reply::ok(std::to_string(n));
    };

    constexpr int kCalls = 40;
    {
        Dispatcher dispatcher(app, pool, kRule);
        dispatcher.add(command("transcribe", RunOn::command_thread, body, {{"n", ArgType::int32}}));
        dispatcher.add(command("clear_models", RunOn::command_thread, body, {{"n", ArgType::int32}}));

        for (int n = 0; n < kCalls; ++n)
            dispatcher.dispatch(kPage, n % 3 ? "transcribe" : "clear_models",
                                "{\"n\":" + std::to_string(n) + "}", answers.for_call(n));
        // All dispatches returned while the first command still waits: nothing ran on this thread.
        EXPECT_EQ(answers.answered(), 0u);
        gate.set_value();
        ASSERT_TRUE(answers.wait_for(kCalls));
    }

    std::vector<int> expected(kCalls);
    for (int n = 0; n < kCalls; ++n) expected[n] = n;
    EXPECT_EQ(order, expected);
    EXPECT_EQ(most_active.load(), 1);
    for (const auto& id : threads) {
        EXPECT_EQ(id, threads.front());
        EXPECT_NE(id, std::this_thread::get_id());
    }
    for (int n = 0; n < kCalls; ++n) EXPECT_EQ(answers.only(n).body, std::to_string(n));
}

TEST(Dispatcher, AsynchronousCommandsReturnAtOnceAndAnswerFromThePool) {
    Answers answers;
    RecordingApp app{kDataDir};
    ManualPool pool;
    Dispatcher dispatcher(app, pool, kRule);
    std::thread::id ran_on;
    dispatcher.add(command("download_models", RunOn::worker_pool, [&](const Args&, AppHandle& handle) {
        ran_on = std::this_thread::get_id();
        EXPECT_EQ(handle.data_dir(), "/nonexistent/quelvio-test");
        return Reply::null();
    }));

    dispatcher.dispatch(kPage, "download_models", "{}", answers.for_call(1));
    EXPECT_EQ(answers.answered(), 0u);
    EXPECT_EQ(pool.pending(), 1u);

    std::thread worker([&] { pool.run_all(); });
    const auto worker_id = worker.get_id();
    worker.join();
    EXPECT_EQ(ran_on, worker_id);
    const Reply reply = answers.only(1);
    EXPECT_FALSE(reply.is_error);
    EXPECT_EQ(reply.body, "null");
}

TEST(Dispatcher, AsynchronousWorkRunsWhileASynchronousCommandIsBusy) {
    Answers answers;
    RecordingApp app{kDataDir};
    ThreadPool pool;
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    {
        Dispatcher dispatcher(app, pool, kRule);
        dispatcher.add(command("transcribe", RunOn::command_thread, [&](const Args&, AppHandle&) {
            opened.wait_for(20s);
            return Reply::ok("\"text\"");
        }));
        dispatcher.add(command("prepare_tts", RunOn::worker_pool,
                               [&](const Args&, AppHandle&) { return Reply::null(); }));

        dispatcher.dispatch(kPage, "transcribe", "{}", answers.for_call(1));
        dispatcher.dispatch(kPage, "prepare_tts", "{}", answers.for_call(2));
        dispatcher.dispatch(kPage, "prepare_tts", "{}", answers.for_call(3));
        ASSERT_TRUE(answers.wait_for(2));
        EXPECT_EQ(answers.of(1).size(), 0u);  // still busy
        gate.set_value();
        ASSERT_TRUE(answers.wait_for(3));
    }
    EXPECT_EQ(answers.only(1).body, "\"text\"");
    EXPECT_EQ(answers.only(2).body, "null");
    EXPECT_EQ(answers.only(3).body, "null");
}

TEST(Dispatcher, OrderedCommandsRunInArrivalOrderOnOneThreadWhileASynchronousCommandIsBusy) {
    Answers answers;
    RecordingApp app{kDataDir};
    ThreadPool pool;
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    constexpr int kCalls = 40;
    {
        Dispatcher dispatcher(app, pool, kRule);
        dispatcher.add(command("transcribe", RunOn::command_thread, [&](const Args&, AppHandle&) {
            opened.wait_for(20s);
            return Reply::null();
        }));
        dispatcher.add(command("store_write", RunOn::ordered,
                               [&](const Args& args, AppHandle&) {
                                   std::this_thread::sleep_for(
                                       100us);  // widen the window in which overtaking would show
                                   std::lock_guard lock(mutex);
                                   order.push_back(args.int32("n"));
                                   threads.push_back(std::this_thread::get_id());
                                   return Reply::null();
                               },
                               {{"n", ArgType::int32}}));

        dispatcher.dispatch(kPage, "transcribe", "{}", answers.for_call(-1));
        for (int n = 0; n < kCalls; ++n)
            dispatcher.dispatch(kPage, "store_write", "{\"n\":" + std::to_string(n) + "}",
                                answers.for_call(n));
        ASSERT_TRUE(answers.wait_for(kCalls));
        EXPECT_EQ(answers.of(-1).size(), 0u);  // the recognition still runs
        gate.set_value();
        ASSERT_TRUE(answers.wait_for(kCalls + 1));
    }
    std::vector<int> expected(kCalls);
    for (int n = 0; n < kCalls; ++n) expected[n] = n;
    EXPECT_EQ(order, expected);
    for (const auto& id : threads) {
        EXPECT_EQ(id, threads.front());
        EXPECT_NE(id, std::this_thread::get_id());
    }
}

TEST(Dispatcher, FailuresOfEveryKindAnswerWithAnErrorText) {
    Answers answers;
    RecordingApp app{kDataDir};
    ThreadPool pool;
    {
        Dispatcher dispatcher(app, pool, kRule);
        for (const RunOn run_on : {RunOn::command_thread, RunOn::worker_pool}) {
            const std::string suffix = run_on == RunOn::command_thread ? "_sync" : "_async";
            dispatcher.add(command("throws" + suffix, run_on, [](const Args&, AppHandle&) -> Reply {
                throw std::runtime_error("disk full");
            }));
            dispatcher.add(
                command("throws_other" + suffix, run_on, [](const Args&, AppHandle&) -> Reply { throw 42; }));
            dispatcher.add(command("refuses" + suffix, run_on, [](const Args&, AppHandle&) {
                return Reply::error("download already in progress");
            }));
            dispatcher.add(command("empty" + suffix, run_on, nullptr));
        }
        dispatcher.add(
            command("after", RunOn::command_thread, [](const Args&, AppHandle&) { return Reply::null(); }));

        const struct {
            const char* name;
            const char* error;
        } cases[] = {
            {"throws_sync", "command `throws_sync` failed: disk full"},
            {"throws_other_sync", "command `throws_other_sync` failed with an unknown error"},
            {"refuses_sync", "download already in progress"},  // a command's own text is passed on unchanged
            {"throws_async", "command `throws_async` failed: disk full"},
            {"throws_other_async", "command `throws_other_async` failed with an unknown error"},
            {"refuses_async", "download already in progress"},
        };
        int id = 0;
        for (const auto& c : cases) dispatcher.dispatch(kPage, c.name, "{}", answers.for_call(id++));
        dispatcher.dispatch(kPage, "empty_sync", "{}", answers.for_call(100));
        dispatcher.dispatch(kPage, "empty_async", "{}", answers.for_call(101));
        // The command thread survives every failure above.
        dispatcher.dispatch(kPage, "after", "{}", answers.for_call(102));
        ASSERT_TRUE(answers.wait_for(id + 3));

        id = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const Reply reply = answers.only(id++);
            EXPECT_TRUE(reply.is_error);
            EXPECT_EQ(reply.body, c.error);
        }
        EXPECT_TRUE(answers.only(100).is_error);
        EXPECT_TRUE(answers.only(101).is_error);
        EXPECT_FALSE(answers.only(102).is_error);
    }
}

TEST(Dispatcher, WorkThePoolNeverRunsIsStillAnswered) {
    Answers answers;
    RecordingApp app{kDataDir};
    {
        ManualPool dropping;
        Dispatcher dispatcher(app, dropping, kRule);
        dispatcher.add(command("prepare_stt", RunOn::worker_pool,
                               [](const Args&, AppHandle&) { return Reply::null(); }));
        dispatcher.dispatch(kPage, "prepare_stt", "{}", answers.for_call(1));
        EXPECT_EQ(answers.answered(), 0u);
        dropping.drop_all();  // a pool shutting down discards queued work
        const Reply reply = answers.only(1);
        EXPECT_TRUE(reply.is_error);
        EXPECT_EQ(reply.body, "command `prepare_stt` was cancelled before it finished");
    }
    {
        RefusingPool refusing;
        Dispatcher dispatcher(app, refusing, kRule);
        dispatcher.add(command("prepare_tts", RunOn::worker_pool,
                               [](const Args&, AppHandle&) { return Reply::null(); }));
        dispatcher.dispatch(kPage, "prepare_tts", "{}", answers.for_call(2));
        const Reply reply = answers.only(2);
        EXPECT_TRUE(reply.is_error);
        EXPECT_EQ(reply.body, "command `prepare_tts` could not be started: pool is shut down");
    }
}

TEST(Dispatcher, DestructionFinishesTheQueuedSynchronousCommands) {
    Answers answers;
    RecordingApp app{kDataDir};
    ManualPool pool;
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::atomic<int> runs{0};
    std::thread opener;
    {
        Dispatcher dispatcher(app, pool, kRule);
        dispatcher.add(command("clear_models", RunOn::command_thread, [&](const Args&, AppHandle&) {
            opened.wait_for(20s);
            ++runs;
            return Reply::null();
        }));
        for (int n = 0; n < 5; ++n) dispatcher.dispatch(kPage, "clear_models", "{}", answers.for_call(n));
        opener = std::thread([&] {
            std::this_thread::sleep_for(20ms);
            gate.set_value();
        });
    }  // the destructor waits for all five
    opener.join();
    EXPECT_EQ(runs.load(), 5);
    for (int n = 0; n < 5; ++n) EXPECT_FALSE(answers.only(n).is_error);
}

TEST(Dispatcher, AfterALargeMessageTheHookRunsOnTheSameThreadOnceItIsAnswered) {
    Answers answers;
    RecordingApp app{kDataDir};
    ManualPool pool;
    std::mutex mutex;
    std::vector<std::pair<std::thread::id, std::size_t>> hooks;  // thread, answers given by then
    std::thread::id sync_thread;
    {
        Dispatcher dispatcher(app, pool, kRule);
        dispatcher.after_large_call([&] {
            std::lock_guard lock(mutex);
            hooks.emplace_back(std::this_thread::get_id(), answers.answered());
        });
        dispatcher.add(command("transcribe", RunOn::command_thread,
                               [&](const Args& args, AppHandle&) {
                                   sync_thread = std::this_thread::get_id();
                                   return Reply::ok(std::to_string(args.floats("samples").size()));
                               },
                               {{"samples", ArgType::float_array}}));
        dispatcher.add(command("prepare_stt", RunOn::worker_pool,
                               [](const Args& args, AppHandle&) {
                                   return Reply::ok(std::to_string(args.floats("samples").size()));
                               },
                               {{"samples", ArgType::float_array}}));

        std::string large = "{\"samples\":[0";
        while (large.size() < (1u << 20)) large += ",0.123456";
        large += "]}";
        dispatcher.dispatch(kPage, "transcribe", R"({"samples":[1,2]})", answers.for_call(1));
        ASSERT_TRUE(answers.wait_for(1));
        dispatcher.dispatch(kPage, "transcribe", large, answers.for_call(2));
        dispatcher.dispatch_message(
            kPage, "transcribe\n{\"samples\":\"not numbers" + std::string(1 << 20, ' ') + "\"}",
            answers.for_call(3));
        ASSERT_TRUE(answers.wait_for(3));
        dispatcher.dispatch(kPage, "prepare_stt", large, answers.for_call(4));
        std::thread worker([&] { pool.run_all(); });
        const auto worker_id = worker.get_id();
        worker.join();

        std::lock_guard lock(mutex);
        ASSERT_EQ(hooks.size(), 3u);  // the large calls only, a refused one included
        EXPECT_EQ(hooks[0].first, sync_thread);
        EXPECT_GE(hooks[0].second, 2u);  // after its answer
        EXPECT_EQ(hooks[1].first, sync_thread);
        EXPECT_EQ(hooks[2].first, worker_id);
        EXPECT_EQ(hooks[2].second, 4u);
    }
    EXPECT_TRUE(answers.only(3).is_error);
    EXPECT_FALSE(answers.only(4).is_error);
}

TEST(Dispatcher, SplitsPageMessagesAtTheFirstLineFeed) {
    Answers answers;
    RecordingApp app{kDataDir};
    ManualPool pool;
    Dispatcher dispatcher(app, pool, kRule);
    dispatcher.add(
        command("synthesize", RunOn::command_thread,
                [](const Args& args, AppHandle&) { return Reply::ok(std::to_string(args.int32("sid"))); },
                {{"text", ArgType::string}, {"sid", ArgType::int32}}));

    const struct {
        const char* message;
        bool is_error;
        const char* body;
    } cases[] = {
        {"synthesize\n{\"text\":\"a\",\"sid\":4}", false, "4"},
        {"synthesize\n{\"text\":\"a\n\",\n\"sid\":5}", true,
         "invalid args for command `synthesize`: expected a JSON object"},  // raw line feed inside a string
        {"synthesize\n{\n\"text\":\"a\",\n\"sid\":6\n}\n", false, "6"},
        {"synthesize", true, "malformed call: expected a command name, a line feed and the arguments"},
        {"", true, "malformed call: expected a command name, a line feed and the arguments"},
        {"\n{}", true, "command not found: "},
        {"synthesize {\"text\":\"a\",\"sid\":4}\n{}", true,
         "command not found: synthesize {\"text\":\"a\",\"sid\":4}"},
    };
    int id = 0;
    for (const auto& c : cases) dispatcher.dispatch_message(kPage, c.message, answers.for_call(id++));
    ASSERT_TRUE(answers.wait_for(id));
    id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const Reply reply = answers.only(id++);
        EXPECT_EQ(reply.is_error, c.is_error);
        EXPECT_EQ(reply.body, c.body);
    }
}

TEST(Dispatcher, ACommandNameIsRegisteredOnce) {
    RecordingApp app{kDataDir};
    ManualPool pool;
    Dispatcher dispatcher(app, pool, kRule);
    dispatcher.add(command("clear_models", RunOn::command_thread,
                           [](const Args&, AppHandle&) { return Reply::null(); }));
    EXPECT_THROW(dispatcher.add(command("clear_models", RunOn::worker_pool,
                                        [](const Args&, AppHandle&) { return Reply::null(); })),
                 std::logic_error);
}
