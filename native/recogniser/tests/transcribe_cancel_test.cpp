// `cancel_transcribe` through the real dispatcher: the page's view of a cancel.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <string>
#include <vector>

#include "bridge/dispatcher.hpp"
#include "bridge/json_text.hpp"
#include "common/testing/recording_app.hpp"
#include "common/testing/thread_pool.hpp"
#include "download/tests/loopback_server.hpp"
#include "recogniser/stt.hpp"
#include "tiny_model.hpp"

namespace quelvio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Calls are made with this origin and the caller name "main", which match the dispatcher's
// `AccessRule`.
constexpr const char* origin = "quelvio-test://page";

// Builds the JSON argument text. With no id the field is left out entirely.
std::string transcribe_args(const std::vector<float>& samples, const char* id = nullptr) {
    std::string args = "{\"samples\":" + json::float_array(samples);
    if (id) args += std::string(",\"id\":") + json::quote(id);
    return args + "}";
}

class TranscribeCancelTest : public ::testing::Test {
protected:
    TranscribeCancelTest() {
        const std::string model = testing::read_file(testing::tiny_model());
        m_server.route("/ggml-base.bin", testing::serve(model));
        // The same file, sent only once the server is released.
        m_server.route("/held.bin", [model](testing::Connection& c) {
            // Keeps the connection open until `m_server.release()`, so a download can be caught
            // while it is running.
            c.hold();
            c.send(testing::response("200 OK", "Content-Length: " + std::to_string(model.size()) + "\r\n",
                                     model));
        });
        // Read when each command runs, not when the commands are added, so a test can change it
        // afterwards.
        setenv("QUELVIO_STT_MODEL_URL", m_server.url("/ggml-base.bin").c_str(), 1);
        for (auto& command : stt_commands(m_stt)) m_dispatcher.add(std::move(command));
        // Keeps the command thread busy until the test lets it go.
        m_dispatcher.add(Command{"hold", RunOn::command_thread, {}, [this](const Args&, AppHandle&) {
                                     m_hold.wait();
                                     return Reply::null();
                                 }});
    }
    // Members are destroyed after this body, so the latch and the held connection are released
    // before the dispatcher finishes its queued calls. Otherwise those calls could wait forever.
    ~TranscribeCancelTest() override {
        m_hold.count_down();  // never leave the command thread waiting
        m_server.release();
        unsetenv("QUELVIO_STT_MODEL_URL");
    }
    void TearDown() override { fs::remove_all(m_root); }

    std::future<Reply> call(const char* name, const std::string& args) {
        // Held by a shared pointer so the reply callback can be copied while all copies set the
        // same promise.
        auto answered = std::make_shared<std::promise<Reply>>();
        auto reply = answered->get_future();
        m_dispatcher.dispatch(Caller{"main", origin}, name, args,
                              [answered](Reply r) { answered->set_value(std::move(r)); });
        return reply;
    }
    // Waits at most 30 s, so a lost reply fails the test instead of hanging it.
    static Reply answer(std::future<Reply>& reply) {
        if (reply.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            return Reply::error("no answer");
        }
        return reply.get();
    }
    bool is_loaded() { return *m_stt.model.lock() != nullptr; }

    fs::path m_root = testing::scratch_folder();
    testing::RecordingApp m_app{m_root / "data"};
    testing::LoopbackServer m_server;
    testing::ThreadPool m_pool;
    Stt m_stt;
    std::latch m_hold{1};
    // Declared last: it finishes its queued calls, which use everything above, first.
    Dispatcher m_dispatcher{m_app, m_pool, AccessRule{"main", origin}};
};

TEST_F(TranscribeCancelTest, ACallCancelledWhileQueuedNeverRuns) {
    // "hold" occupies the command thread, so the transcription stays queued behind it.
    auto held = call("hold", "{}");
    auto queued = call("transcribe", transcribe_args(testing::tone(1), "turn-1"));

    // Answered at once, though the command thread is busy.
    auto cancelled = call("cancel_transcribe", R"({"id":"turn-1"})");
    const Reply cancel = answer(cancelled);
    EXPECT_FALSE(cancel.is_error);
    EXPECT_EQ(cancel.body, "null");
    // Still unanswered: the cancel was answered without running the queued call.
    EXPECT_EQ(queued.wait_for(0s), std::future_status::timeout);

    m_hold.count_down();
    EXPECT_EQ(answer(held).body, "null");
    // When the queued call finally runs it answers "transcription cancelled" without fetching,
    // loading or sending events.
    const Reply reply = answer(queued);
    EXPECT_TRUE(reply.is_error);
    EXPECT_EQ(reply.body, "transcription cancelled");
    // Nothing was fetched or loaded for it.
    EXPECT_EQ(m_server.requests("/ggml-base.bin"), 0);
    EXPECT_FALSE(is_loaded());
    EXPECT_TRUE(m_app.events().empty());
}

TEST_F(TranscribeCancelTest, ARunningCallCancelledRejectsAndTheNextCallWorks) {
    // Running: stopped in its model download, which the server holds.
    setenv("QUELVIO_STT_MODEL_URL", m_server.url("/held.bin").c_str(), 1);
    auto running = call("transcribe", transcribe_args(testing::tone(1), "turn-1"));
    // Waits until the download has started, so the cancel reaches a running call, not a queued
    // one.
    ASSERT_TRUE(m_server.wait_for_requests("/held.bin", 1));
    auto cancelled = call("cancel_transcribe", R"({"id":"turn-1"})");
    EXPECT_EQ(answer(cancelled).body, "null");
    // Lets the held download finish. The call still ends as cancelled.
    m_server.release();

    const Reply reply = answer(running);
    EXPECT_TRUE(reply.is_error);
    EXPECT_EQ(reply.body, "transcription cancelled");

    // The download was finished and kept, so the next call only recognises.
    auto next = call("transcribe", transcribe_args(testing::tone(1), "turn-2"));
    const Reply text = answer(next);
    EXPECT_FALSE(text.is_error) << text.body;
    EXPECT_EQ(text.body, "\"Hello world.\"");
    // The file finished downloading before the cancel took effect and was kept, so there is still
    // only one request.
    EXPECT_EQ(m_server.requests("/held.bin"), 1);
}

TEST_F(TranscribeCancelTest, CancellingAnUnknownIdIsHarmless) {
    // Unknown ids, the empty id, and an id that is used later (`turn-2`) all answer `null` and
    // have no effect.
    for (const char* id : {"never-sent", "", "turn-2"}) {
        auto cancelled = call("cancel_transcribe", std::string("{\"id\":") + json::quote(id) + "}");
        EXPECT_EQ(answer(cancelled).body, "null");
    }
    auto with_id = call("transcribe", transcribe_args(testing::tone(1), "turn-1"));
    auto without_id = call("transcribe", transcribe_args(testing::tone(1)));
    EXPECT_EQ(answer(with_id).body, "\"Hello world.\"");
    EXPECT_EQ(answer(without_id).body, "\"Hello world.\"");

    // A cancel without an id, or of another kind, is refused by the argument check.
    auto missing = call("cancel_transcribe", "{}");
    const Reply refused = answer(missing);
    EXPECT_TRUE(refused.is_error);
    EXPECT_NE(refused.body.find("`id`"), std::string::npos) << refused.body;
    // An `id` that is a number instead of a string is refused before the command runs.
    auto number = call("transcribe", R"({"samples":[0.1],"id":7})");
    EXPECT_TRUE(answer(number).is_error);
}

}  // namespace
}  // namespace quelvio
