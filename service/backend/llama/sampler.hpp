#pragma once
#include <llama-cpp.h>

#include <optional>
#include <string>
#include <vector>

namespace quelvio::service {

// Picks each next token of one sequence. Made on the caller's thread, used only by the
// engine thread afterwards.
class Sampler {
public:
    // A free reply: top-k 40, top-p 0.95, min-p 0.05, temperature 0.7, a random seed.
    // `greedy` (tests) always takes the likeliest token instead.
    static Sampler chat(const llama_vocab* vocab, bool greedy = false);
    // Output held to `grammar` (GBNF, start symbol "root"), top-k 40, temperature 0.2.
    // Nothing when the grammar does not parse.
    static std::optional<Sampler> constrained(const llama_vocab* vocab, const std::string& grammar,
                                              bool greedy = false);

    // The token for the output at batch index `index` of the last decode; nothing when
    // the grammar allows no token at all.
    std::optional<llama_token> sample(llama_context* context, int32_t index);

private:
    explicit Sampler(const llama_vocab* vocab) : m_vocab(vocab) {}
    void fill_candidates(const float* logits);

    const llama_vocab* m_vocab;
    llama_sampler_ptr m_chain;
    llama_sampler_ptr m_grammar;  // kept outside the chain: see sample()
    std::vector<llama_token_data> m_candidates;
};

}  // namespace quelvio::service
