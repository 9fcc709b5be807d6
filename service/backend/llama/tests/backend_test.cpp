#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "backend/llama/llama_backend.hpp"
#include "evaluation_json.hpp"
#include "generation_run.hpp"
#include "tiny_model.hpp"

namespace quelvio::service {
namespace {

using namespace std::chrono_literals;

const Turns conversation = {{"system", "You are a friendly partner."}, {"user", "Hello, how are you today?"}};

using test::Outcome;
using test::run;

bool valid_utf8(const std::string& text) {
    try {
        (void)nlohmann::json(text).dump();  // throws on invalid UTF-8
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

TEST(LlamaBackend, ChatStreamsWholeCharactersAndEndsWithinMaxTokens) {
    auto backend = test::ready_backend();
    BackendHealth health = backend->health();
    ASSERT_EQ(health.state, "ready") << health.error;
    EXPECT_EQ(health.backend, "llama");
    EXPECT_EQ(health.model, "tiny.gguf");

    // The tiny model never favours an end-of-generation token: a reply runs to max_tokens.
    for (int round = 0; round < 3; ++round) {
        const long long before = backend->health().tokens_generated;
        const Outcome outcome = run(*backend, {Generation::Kind::chat, conversation, 24});
        EXPECT_FALSE(outcome.error.has_value()) << outcome.error->message;
        EXPECT_TRUE(valid_utf8(outcome.text));
        EXPECT_GT(outcome.pieces, 0);
        health = backend->health();
        EXPECT_EQ(health.tokens_generated - before, 24);
        EXPECT_EQ(health.active, 0);
    }
}

// The partner's reply and the evaluation of the same turn arrive together: both are
// served. The evaluation is asked for once the reply's first piece is out; the tiny
// model's reply always runs to max_tokens, so most of it is still to come (an evaluation
// held by its grammar may end after a few tokens, so it goes second). With the reply
// first, the evaluation takes no step until the reply has ended; without, both share the
// decode steps.
TEST(LlamaBackend, AnEvaluationWaitsForTheReplyOnlyWhenTheReplyComesFirst) {
    for (const auto reply_first : {LlamaOptions::ReplyFirst::on, LlamaOptions::ReplyFirst::off}) {
        const bool first = reply_first == LlamaOptions::ReplyFirst::on;
        LlamaOptions options{test::tiny_gguf, 1, 1024, 4};
        options.reply_first = reply_first;
        auto backend = test::ready_backend(options);
        ASSERT_EQ(backend->health().state, "ready");
        EXPECT_EQ(llama_figures(*backend).reply_first, first);
        Outcome evaluation;
        std::jthread evaluation_thread;
        const Outcome chat =
            run(*backend, {Generation::Kind::chat, conversation, 300}, [&](const std::string&) {
                if (!evaluation_thread.joinable()) {
                    evaluation_thread = std::jthread([&] {
                        evaluation = run(*backend, {Generation::Kind::evaluation, conversation, 400});
                    });
                }
                return true;
            });
        evaluation_thread.join();
        EXPECT_FALSE(chat.error.has_value());
        EXPECT_FALSE(evaluation.error.has_value());
        EXPECT_TRUE(test::is_evaluation(evaluation.text)) << evaluation.text;
        const LlamaFigures figures = llama_figures(*backend);
        if (first) {
            EXPECT_EQ(figures.decodes_with_chat_and_evaluation, 0);
            EXPECT_EQ(figures.most_sequences_in_one_decode, 1);
        } else {
            EXPECT_GT(figures.decodes_with_chat_and_evaluation, 0);
            EXPECT_GE(figures.most_sequences_in_one_decode, 2);
        }
        EXPECT_EQ(backend->health().active, 0);
    }
}

// While replies come first, a reply that arrives during a long evaluation prompt (or a
// standing prompt read at load) waits for one small piece of it, not for all of it.
TEST(LlamaBackend, BackgroundPromptsAreReadInSmallPiecesOnlyWhenTheReplyComesFirst) {
    for (const auto reply_first : {LlamaOptions::ReplyFirst::on, LlamaOptions::ReplyFirst::off}) {
        SCOPED_TRACE(reply_first == LlamaOptions::ReplyFirst::on ? "reply first" : "together");
        LlamaOptions options{test::tiny_gguf, 1, 4096, 4};
        options.reply_first = reply_first;
        auto backend = test::ready_backend(options);
        ASSERT_EQ(backend->health().state, "ready");
        std::string turn;
        for (int i = 0; i < 12; ++i)
            turn += "Yesterday I goed to the market and buyed three apple for my sister. ";
        const Outcome evaluation = run(
            *backend, {Generation::Kind::evaluation, {{"system", "Check the turn."}, {"user", turn}}, 40});
        EXPECT_FALSE(evaluation.error.has_value());
        const int most = llama_figures(*backend).most_background_tokens_in_one_decode;
        if (reply_first == LlamaOptions::ReplyFirst::on) {
            EXPECT_GT(most, 0);
            EXPECT_LE(most, 128);
        } else {
            EXPECT_GT(most, 128);
        }
    }
}

// With one sequence, requests queue: each is served in turn, and one given up while it
// waits never runs.
TEST(LlamaBackend, RequestsBeyondTheSequencesWaitTheirTurn) {
    auto backend = test::ready_backend({test::tiny_gguf, 1, 1024, 1});
    ASSERT_EQ(backend->health().state, "ready");
    std::vector<Outcome> outcomes(3);
    {
        std::vector<std::jthread> threads;
        for (auto& outcome : outcomes) {
            threads.emplace_back([&] {
                outcome = run(*backend, {Generation::Kind::chat, conversation, 16});
            });
        }
    }
    for (const auto& outcome : outcomes) EXPECT_FALSE(outcome.error.has_value()) << outcome.error->message;
    EXPECT_EQ(llama_figures(*backend).most_sequences_in_one_decode, 1);

    const std::atomic<bool> given_up{true};
    Outcome waiting;
    const Outcome running =
        run(*backend, {Generation::Kind::evaluation, conversation, 400}, [&](const std::string&) {
            waiting = run(*backend, {Generation::Kind::chat, conversation, 16}, {}, &given_up);
            return false;
        });
    ASSERT_TRUE(waiting.error.has_value());
    EXPECT_EQ(waiting.error->code, GenerationError::Code::cancelled);
    EXPECT_EQ(waiting.pieces, 0);
    ASSERT_TRUE(running.error.has_value());
    EXPECT_EQ(running.error->code, GenerationError::Code::cancelled);
    EXPECT_EQ(backend->health().active, 0);
}

// Stopping by either road ends the sequence at the next step: nothing more is generated,
// though the reply would otherwise run to its max_tokens.
TEST(LlamaBackend, AStoppedGenerationEndsAtOnce) {
    auto backend = test::ready_backend({test::tiny_gguf, 1, 2048, 2});
    ASSERT_EQ(backend->health().state, "ready");
    for (const bool by_flag : {false, true}) {
        const long long before = backend->health().tokens_generated;
        std::atomic<bool> cancelled{false};
        const Outcome outcome = run(
            *backend, {Generation::Kind::chat, conversation, 1500},
            [&](const std::string& text) {
                if (text.size() < 8) return true;
                if (by_flag) {
                    cancelled = true;
                    return true;
                }
                return false;
            },
            &cancelled);
        ASSERT_TRUE(outcome.error.has_value()) << (by_flag ? "flag" : "sink");
        EXPECT_EQ(outcome.error->code, GenerationError::Code::cancelled);
        const BackendHealth after = backend->health();
        EXPECT_EQ(after.active, 0);
        EXPECT_LT(after.tokens_generated - before, 1500);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(backend->health().tokens_generated, after.tokens_generated);
        // The freed sequence serves the next request from a clean start.
        EXPECT_FALSE(run(*backend, {Generation::Kind::chat, conversation, 8}).error.has_value());
    }
}

TEST(LlamaBackend, OldTurnsGiveWayAndATurnThatCannotFitIsRefused) {
    auto backend = test::ready_backend({test::tiny_gguf, 1, 256, 2});
    ASSERT_EQ(backend->health().state, "ready");
    std::string long_turn;
    for (int i = 0; i < 300; ++i) long_turn += "word ";

    // The old long turns are dropped; the system turn and the newest turn fit.
    const Outcome fitted =
        run(*backend,
            {Generation::Kind::chat,
             {{"system", "Be brief."}, {"user", long_turn}, {"assistant", long_turn}, {"user", "And now?"}},
             32});
    EXPECT_FALSE(fitted.error.has_value()) << fitted.error->message;

    const Outcome refused =
        run(*backend, {Generation::Kind::chat, {{"system", "Be brief."}, {"user", long_turn}}, 32});
    ASSERT_TRUE(refused.error.has_value());
    EXPECT_EQ(refused.error->code, GenerationError::Code::context_overflow);
    EXPECT_EQ(refused.error->message, "the turn is too long for the model's context");

    // max_tokens counts against the same context.
    const Outcome greedy = run(*backend, {Generation::Kind::chat, conversation, 256});
    ASSERT_TRUE(greedy.error.has_value());
    EXPECT_EQ(greedy.error->code, GenerationError::Code::context_overflow);
}

}  // namespace
}  // namespace quelvio::service
