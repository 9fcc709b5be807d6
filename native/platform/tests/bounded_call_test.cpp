#include "platform/linux/bounded_call.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quelvio::platform::linux_impl {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A stand-in for a D-Bus service: answers after `delay_ms` (never when negative),
// and, when `honours_cancel`, at once with G_IO_ERROR_CANCELLED on a cancel.
struct FakeCall {
    int delay_ms;
    bool honours_cancel;

    struct State {
        GTask* task;
        bool answered;
        void answer(GError* error) {
            if (answered) {
                if (error) g_error_free(error);
                return;
            }
            answered = true;
            if (error)
                g_task_return_error(task, error);
            else
                g_task_return_boolean(task, TRUE);
            g_object_unref(task);
        }
    };

    void operator()(GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) const {
        GTask* task = g_task_new(nullptr, cancellable, done, data);
        // Shared by the timer and the cancel handler; freed when the last of them goes.
        auto state = std::make_shared<State>(State{task, false});
        const auto hold = [](const std::shared_ptr<State>& s) { return new std::shared_ptr<State>(s); };
        const GDestroyNotify release = [](gpointer p) { delete static_cast<std::shared_ptr<State>*>(p); };
        if (delay_ms >= 0) {
            GSource* timer = g_timeout_source_new(static_cast<guint>(delay_ms));
            g_source_set_callback(
                timer,
                +[](gpointer p) -> gboolean {
                    (*static_cast<std::shared_ptr<State>*>(p))->answer(nullptr);
                    return G_SOURCE_REMOVE;
                },
                hold(state), release);
            g_source_attach(timer, g_main_context_get_thread_default());
            g_source_unref(timer);
        }
        if (honours_cancel)
            g_cancellable_connect(cancellable, G_CALLBACK(+[](GCancellable*, gpointer p) {
                                      auto* error =
                                          g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "cancelled");
                                      (*static_cast<std::shared_ptr<State>*>(p))->answer(error);
                                  }),
                                  hold(state), release);
        // A call that never answers keeps its task, as a service that never answers would.
        if (delay_ms < 0 && !honours_cancel) {
            static std::mutex mutex;
            static std::vector<std::shared_ptr<State>> never_answered;
            std::lock_guard lock(mutex);
            never_answered.push_back(state);
        }
    }
};

bool succeeded(GAsyncResult* result) {
    GErrorOut error;
    return g_task_propagate_boolean(G_TASK(result), error.out()) && !error;
}

TEST(RunBounded, ReturnsTheResultOfACallThatAnswersInTime) {
    auto start = Clock::now();
    auto result = run_bounded(FakeCall{30, true}, 2000ms, 500ms);
    ASSERT_TRUE(result);
    EXPECT_TRUE(succeeded(result.get()));
    EXPECT_LT(Clock::now() - start, 1500ms);
}

TEST(RunBounded, GivesUpOnACallThatNeverAnswers) {
    struct Case {
        const char* what;
        FakeCall call;
    } cases[] = {
        {"answers a cancel", {-1, true}},
        {"ignores a cancel", {-1, false}},
        {"would answer much later", {60'000, false}},
    };
    for (const auto& c : cases) {
        auto start = Clock::now();
        auto result = run_bounded(c.call, 200ms, 100ms);
        auto took = Clock::now() - start;
        EXPECT_FALSE(result) << c.what;
        EXPECT_GE(took, 200ms) << c.what;
        EXPECT_LT(took, 2000ms) << c.what;
    }
}

TEST(RunBounded, LeavesTheThreadsMainContextAsItWas) {
    GMainContext* before = g_main_context_get_thread_default();
    run_bounded(FakeCall{10, true}, 1000ms, 100ms);
    run_bounded(FakeCall{-1, true}, 50ms, 100ms);
    EXPECT_EQ(g_main_context_get_thread_default(), before);
}

TEST(RunBounded, WorksOnSeveralWorkerThreadsAtOnce) {
    bool ok[4] = {};
    std::thread workers[4];
    for (int i = 0; i < 4; ++i)
        workers[i] = std::thread([&ok, i] {
            auto result = run_bounded(FakeCall{20 * (i + 1), true}, 2000ms, 100ms);
            ok[i] = result && succeeded(result.get());
        });
    for (auto& w : workers) w.join();
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(ok[i]) << "worker " << i;
}

}  // namespace
}  // namespace quelvio::platform::linux_impl
