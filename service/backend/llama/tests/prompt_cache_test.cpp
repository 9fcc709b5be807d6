// Reusing what a sequence has read: a request reads only what its cache does not hold,
// and what the model is given and answers stays the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "backend/llama/llama_backend.hpp"
#include "backend/llama/prompt.hpp"
#include "core/prompts.hpp"
#include "evaluation_json.hpp"
#include "generation_run.hpp"
#include "tiny_model.hpp"

namespace quelvio::service {
namespace {

using test::run;

const std::string partner(default_partner_prompt());
const std::string evaluator(evaluator_prompt());

LlamaOptions greedy(bool prompt_cache, int parallel = 3) {
    LlamaOptions options{test::lively_gguf, 1, 4096, parallel};
    options.prompt_cache = prompt_cache;
    options.greedy_sampling = true;
    return options;
}

struct Counts {
    long long prompt = 0;
    long long reused = 0;
};

Counts counts(const Backend& backend) {
    const BackendHealth health = backend.health();
    return {health.prompt_tokens, health.prompt_tokens_reused};
}

// What one generation added to the counters.
Counts counted(Backend& backend, const Generation& request, std::string* text = nullptr) {
    const Counts before = counts(backend);
    const auto outcome = run(backend, request);
    EXPECT_FALSE(outcome.error.has_value()) << outcome.error->message;
    if (text) *text = outcome.text;
    const Counts after = counts(backend);
    return {after.prompt - before.prompt, after.reused - before.reused};
}

Turns then(Turns turns, const std::string& reply, const std::string& next) {
    turns.push_back({"assistant", reply});
    turns.push_back({"user", next});
    return turns;
}

class PromptCache : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_vocab); }
    std::size_t tokens(const Turns& turns) const { return m_prompts.tokens(turns).size(); }
    std::vector<llama_token> m_prompts_of(const Turns& turns) const { return m_prompts.tokens(turns); }
    // What a standing prompt reads ahead: everything before the learner's first words.
    std::size_t standing_part(const std::string& system) const {
        return m_prompts.learner_opening(system).size();
    }
    // How many tokens the system parts of two prompts begin with alike.
    std::size_t alike(const std::string& one, const std::string& other) const {
        const auto a = m_prompts.system_prefix(one);
        const auto b = m_prompts.system_prefix(other);
        return static_cast<std::size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first -
                                        a.begin());
    }

private:
    llama_model_ptr m_vocab = test::tiny_vocab();
    PromptBuilder m_prompts{m_vocab.get()};
};

TEST_F(PromptCache, ASecondTurnReadsOnlyWhatIsNew) {
    auto backend = test::ready_backend(greedy(true));
    ASSERT_EQ(backend->health().state, "ready");
    const Turns first = {{"system", partner}, {"user", "Hi! I want to talk about my weekend."}};
    std::string reply;
    const Counts one = counted(*backend, {Generation::Kind::chat, first, 24}, &reply);
    EXPECT_EQ(one.prompt, static_cast<long long>(tokens(first)));

    const Turns second = then(first, reply, "I goed to the park with my friends.");
    const Counts two = counted(*backend, {Generation::Kind::chat, second, 24});
    EXPECT_EQ(two.prompt, static_cast<long long>(tokens(second)));
    EXPECT_GE(two.reused, static_cast<long long>(tokens(first)));
    EXPECT_LT(two.reused, two.prompt);

    // The same prompt again: everything but its last token, whose logits start the reply.
    const Counts again = counted(*backend, {Generation::Kind::chat, second, 24});
    EXPECT_EQ(again.reused, again.prompt - 1);
}

// The partner's and the evaluator's prompts are read at load; /prepare reads a page's own.
// A request under them reuses exactly their system part, as the tokeniser counts it.
TEST_F(PromptCache, ARequestSharingOnlyTheSystemPromptReusesExactlyIt) {
    auto backend = test::ready_backend(greedy(true));
    ASSERT_EQ(backend->health().state, "ready");
    EXPECT_EQ(counts(*backend).prompt, 0) << "what the backend reads by itself is not a prompt received";
    EXPECT_EQ(counted(*backend, {Generation::Kind::chat, {{"system", partner}, {"user", "Hello"}}, 8}).reused,
              static_cast<long long>(standing_part(partner)));
    const Turns evaluation = {{"system", evaluator}, {"user", "The turn to check:\nI goed home."}};
    std::string text;
    EXPECT_EQ(counted(*backend, {Generation::Kind::evaluation, evaluation, 200}, &text).reused,
              static_cast<long long>(standing_part(evaluator)));
    EXPECT_TRUE(test::is_evaluation(text)) << text;

    const std::string own = "You are Ann, a barista in Leeds. Talk about coffee.";
    static const std::atomic<bool> never{false};
    const Preparation first = backend->prepare(own, never);
    EXPECT_TRUE(first.warmed);
    EXPECT_FALSE(first.error.has_value());
    EXPECT_EQ(first.prompt_tokens, static_cast<long long>(standing_part(own)));
    // Only what it shares with the prompts already read ("<s><|im_start|>system\nYou are ").
    EXPECT_EQ(first.prompt_tokens_reused,
              static_cast<long long>(std::max(alike(own, partner), alike(own, evaluator))));
    EXPECT_LT(first.prompt_tokens_reused, first.prompt_tokens);
    const Preparation second = backend->prepare(own, never);
    EXPECT_EQ(second.prompt_tokens_reused, second.prompt_tokens);
    EXPECT_EQ(
        counted(*backend, {Generation::Kind::chat, {{"system", own}, {"user", "One latte, please."}}, 8})
            .reused,
        static_cast<long long>(standing_part(own)));

    // Without the cache there is nothing to read ahead, and nothing is reused.
    auto plain = test::ready_backend(greedy(false));
    EXPECT_FALSE(plain->prepare(own, never).warmed);
    EXPECT_EQ(counted(*plain, {Generation::Kind::chat, {{"system", partner}, {"user", "Hello"}}, 8}).reused,
              0);
}

// After a reply whose end the model chose, the end of its turn and the start of the
// learner's next one are read while the learner speaks: the next turn then reads only the
// learner's words and what closes them. A reply cut at its token limit gets nothing read
// after it, since its text is not what the next prompt holds.
TEST_F(PromptCache, WhatFollowsAFinishedReplyIsReadBeforeTheNextTurn) {
    LlamaOptions options = greedy(true);
    options.model_path = test::ending_gguf;
    std::unique_ptr<Backend> backend;
    const auto reads = [&] { return llama_figures(*backend).after_reply_reads; };
    const auto reads_after = [&](long long before) {
        for (int i = 0; i < 300 && reads() == before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a second read would show now
        return reads() - before;
    };
    // How many tokens of the prompt of the turn after `reply` come before the learner's words.
    const auto before_learner = [&](const Turns& first, const std::string& reply) {
        const auto one = m_prompts_of(then(first, reply, "Yes."));
        const auto other = m_prompts_of(then(first, reply, "No, I did not go there at all."));
        return static_cast<long long>(
            std::mismatch(one.begin(), one.end(), other.begin(), other.end()).first - one.begin());
    };
    const Turns first = {{"system", partner}, {"user", "Hi! I want to talk about my weekend."}};

    struct Case {
        const char* name;
        int max_tokens;
        bool ends;
    };
    for (const auto& [name, max_tokens, ends] :
         {Case{"ended by itself", 16, true}, Case{"cut at its limit", 1, false}}) {
        SCOPED_TRACE(name);
        backend = test::ready_backend(options);
        ASSERT_EQ(backend->health().state, "ready");
        const long long before = reads();
        std::string reply;
        counted(*backend, {Generation::Kind::chat, first, max_tokens}, &reply);
        EXPECT_EQ(reply, ends ? " a." : " a");
        EXPECT_EQ(reads_after(before), ends ? 1 : 0);

        const Turns second = then(first, reply, "Yes.");
        const Counts two = counted(*backend, {Generation::Kind::chat, second, 16});
        const long long cached_part = before_learner(first, reply);
        if (ends) {
            EXPECT_EQ(two.reused, cached_part);
        } else {
            EXPECT_LT(two.reused, cached_part);
        }
    }
}

// Past the context, old turns go eight at a time: the kept conversation begins at the same
// turn for several exchanges, so most requests find the whole previous prompt cached
// (dropping the fewest turns each time, none would).
TEST_F(PromptCache, ALongConversationKeepsMostOfItsCacheAsOldTurnsGo) {
    auto backend = test::ready_backend({test::tiny_gguf, 1, 600, 2});
    ASSERT_EQ(backend->health().state, "ready");
    Turns turns = {{"system", "Be brief."}};
    int past_the_context = 0;
    int previous_prompt_cached = 0;
    long long previous = 0;
    for (int exchange = 0; exchange < 24; ++exchange) {
        const std::string n = std::to_string(exchange);
        turns.push_back({"user", "Turn " + n + ": that was the day we went to the park with you."});
        const Counts read = counted(*backend, {Generation::Kind::chat, turns, 8});
        if (read.prompt < static_cast<long long>(tokens(turns))) {
            ++past_the_context;
            if (read.reused >= previous) ++previous_prompt_cached;
        }
        previous = read.prompt;
        turns.push_back({"assistant", "Reply " + n + ": I like it, and what is it you do at the park?"});
    }
    ASSERT_GE(past_the_context, 8);
    EXPECT_GE(previous_prompt_cached * 2, past_the_context)
        << previous_prompt_cached << " of " << past_the_context << " found the previous prompt cached";
}

// Two conversations under one system prompt, turns interleaved, and the evaluation of the
// last turn: with greedy sampling each answer is the same as without the cache.
TEST_F(PromptCache, GreedyAnswersAreTheSameWithAndWithoutTheCache) {
    auto cached = test::ready_backend(greedy(true));
    auto plain = test::ready_backend(greedy(false));
    ASSERT_EQ(cached->health().state, "ready");
    ASSERT_EQ(plain->health().state, "ready");
    Turns a = {{"system", partner}, {"user", "Hi! I want to talk about my weekend."}};
    Turns b = {{"system", partner}, {"user", "Can we talk about films?"}};
    for (int turn = 0; turn < 3; ++turn) {
        for (Turns* conversation : {&a, &b}) {
            const auto with = run(*cached, {Generation::Kind::chat, *conversation, 16});
            const auto without = run(*plain, {Generation::Kind::chat, *conversation, 16});
            ASSERT_FALSE(with.error.has_value());
            ASSERT_FALSE(without.error.has_value());
            EXPECT_EQ(with.text, without.text) << "turn " << turn;
            *conversation =
                then(*conversation, with.text, "Tell me more, turn " + std::to_string(turn) + ".");
        }
    }
    const Turns evaluation = {{"system", evaluator}, {"user", "The turn to check:\n" + a.back().content}};
    const auto with = run(*cached, {Generation::Kind::evaluation, evaluation, 120});
    const auto without = run(*plain, {Generation::Kind::evaluation, evaluation, 120});
    EXPECT_EQ(with.text, without.text);
    EXPECT_GT(cached->health().prompt_tokens_reused, 0);
    EXPECT_EQ(plain->health().prompt_tokens_reused, 0);
}

// Requests at once each have a sequence of their own: two conversations continued at the
// same time answer as each does alone.
TEST_F(PromptCache, ConversationsAtOnceKeepToTheirOwnSequences) {
    auto cached = test::ready_backend(greedy(true));
    auto plain = test::ready_backend(greedy(false));
    std::vector<Turns> conversations = {
        {{"system", partner}, {"user", "Hi! I want to talk about my weekend."}},
        {{"system", partner}, {"user", "Can we talk about films?"}},
        {{"system", "You are Ann."}, {"user", "Hello Ann."}},
    };
    for (auto& turns : conversations) {
        const auto first = run(*cached, {Generation::Kind::chat, turns, 12});
        turns = then(turns, first.text, "And then?");
    }
    std::vector<test::Outcome> together(conversations.size());
    {
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < conversations.size(); ++i)
            threads.emplace_back([&, i] {
                together[i] = run(*cached, {Generation::Kind::chat, conversations[i], 24});
            });
    }
    for (std::size_t i = 0; i < conversations.size(); ++i) {
        const auto alone = run(*plain, {Generation::Kind::chat, conversations[i], 24});
        ASSERT_FALSE(together[i].error.has_value());
        EXPECT_EQ(together[i].text, alone.text) << i;
    }
    EXPECT_GE(llama_figures(*cached).most_sequences_in_one_decode, 2);
}

}  // namespace
}  // namespace quelvio::service
