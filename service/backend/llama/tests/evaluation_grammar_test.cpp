/*
 * Checks the evaluation grammar on two levels. First, it is loaded as a llama.cpp grammar sampler
 * against the tiny model's vocabulary. Second, four evaluation requests, run at once on a backend
 * with random weights, each end without error and with text that `is_evaluation` accepts.
 */
#include "backend/llama/evaluation_grammar.hpp"

#include <gtest/gtest.h>
#include <llama-cpp.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "backend/llama/llama_backend.hpp"
#include "evaluation_json.hpp"
#include "tiny_model.hpp"

namespace quelvio::service {
namespace {

TEST(EvaluationGrammar, Parses) {
    // Backend set-up comes before any model is loaded.
    llama_backend_init();
    llama_model_params params = llama_model_default_params();
    // The grammar sampler needs only the vocabulary, so the weights are not loaded.
    params.vocab_only = true;
    const llama_model_ptr model(llama_model_load_from_file(test::tiny_gguf.c_str(), params));
    ASSERT_TRUE(model);
    const llama_sampler_ptr grammar(llama_sampler_init_grammar(
        llama_model_get_vocab(model.get()), std::string(evaluation_grammar()).c_str(), "root"));
    // A sampler is returned only when the grammar text parses against this vocabulary.
    EXPECT_NE(grammar, nullptr);
}

// Random weights know nothing of JSON; whatever they pick, the grammar holds them to the
// shape, and an output cut short by max_tokens is closed to a whole Evaluation.
TEST(EvaluationGrammar, RandomWeightOutputIsAlwaysAWholeEvaluation) {
    auto backend = test::ready_backend({test::tiny_gguf, 1, 2048, 4});
    ASSERT_EQ(backend->health().state, "ready") << backend->health().error;
    const Generation request{
        Generation::Kind::evaluation,
        {{"system", "Evaluate the learner's turn."}, {"user", "I goed to school yesterday."}},
        600};
    std::vector<std::string> outputs(4);
    std::vector<std::optional<GenerationError>> errors(4);
    {
        // Leaving this block joins every jthread, so the results below are read only after all
        // requests finish.
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            threads.emplace_back([&, i] {
                const std::atomic<bool> cancelled{false};
                errors[i] = backend->generate(
                    request,
                    [&](std::string_view piece) {
                        // Each thread writes only its own slot, so the outputs need no lock.
                        outputs[i] += piece;
                        return true;
                    },
                    cancelled);
            });
        }
    }
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        EXPECT_FALSE(errors[i].has_value()) << errors[i]->message;
        EXPECT_TRUE(test::is_evaluation(outputs[i]));
    }
}

}  // namespace
}  // namespace quelvio::service
