/*
 * Builds llama.cpp sampler chains for free replies and for grammar-bound output, and picks one
 * token per call from a decode's logits. For grammar output the grammar sampler stays out of the
 * chain. sample() lets the chain pick from the full vocabulary, tests only that token against the
 * grammar, and filters the whole vocabulary only when the grammar refuses it. Both samplers are
 * told of each accepted token, so one Sampler follows one sequence, token by token.
 */
#include "backend/llama/sampler.hpp"

#include <cmath>

namespace quelvio::service {

namespace {

llama_sampler_ptr new_chain() {
    llama_sampler_chain_params params = llama_sampler_chain_default_params();
    // No performance counters are kept for these chains.
    params.no_perf = true;
    return llama_sampler_ptr(llama_sampler_chain_init(params));
}

}  // namespace

Sampler Sampler::chat(const llama_vocab* vocab, bool greedy) {
    Sampler sampler(vocab);
    sampler.m_chain = new_chain();
    llama_sampler* chain = sampler.m_chain.get();
    if (greedy) {
        llama_sampler_chain_add(chain, llama_sampler_init_greedy());
        return sampler;
    }
    llama_sampler_chain_add(chain, llama_sampler_init_top_k(40));
    llama_sampler_chain_add(chain, llama_sampler_init_top_p(0.95F, 1));
    llama_sampler_chain_add(chain, llama_sampler_init_min_p(0.05F, 1));
    llama_sampler_chain_add(chain, llama_sampler_init_temp(0.7F));
    llama_sampler_chain_add(chain, llama_sampler_init_dist(LLAMA_DEFAULT_SEED));
    return sampler;
}

std::optional<Sampler> Sampler::constrained(const llama_vocab* vocab, const std::string& grammar,
                                            bool greedy) {
    Sampler sampler(vocab);
    // The grammar is parsed before any chain is built, so a grammar that fails to parse returns
    // nothing at once.
    sampler.m_grammar.reset(llama_sampler_init_grammar(vocab, grammar.c_str(), "root"));
    if (!sampler.m_grammar) return std::nullopt;
    sampler.m_chain = new_chain();
    llama_sampler* chain = sampler.m_chain.get();
    if (greedy) {
        llama_sampler_chain_add(chain, llama_sampler_init_greedy());
        return sampler;
    }
    llama_sampler_chain_add(chain, llama_sampler_init_top_k(40));
    llama_sampler_chain_add(chain, llama_sampler_init_temp(0.2F));
    llama_sampler_chain_add(chain, llama_sampler_init_dist(LLAMA_DEFAULT_SEED));
    return sampler;
}

void Sampler::fill_candidates(const float* logits) {
    const int32_t n_vocab = llama_vocab_n_tokens(m_vocab);
    m_candidates.resize(static_cast<std::size_t>(n_vocab));
    // The array is rebuilt from the raw logits each time because applying a sampler rewrites and
    // reorders it in place.
    for (llama_token id = 0; id < n_vocab; ++id)
        m_candidates[static_cast<std::size_t>(id)] = {id, logits[id], 0.0F};
}

// Holding every one of a large vocabulary's tokens against the grammar costs more than the
// decode step itself; most picks are allowed anyway. So pick freely first, ask the grammar
// about that one token, and only when it refuses pick again from what it allows.
std::optional<llama_token> Sampler::sample(llama_context* context, int32_t index) {
    if (!m_grammar) return llama_sampler_sample(m_chain.get(), context, index);

    const float* logits = llama_get_logits_ith(context, index);
    if (logits == nullptr) return std::nullopt;
    fill_candidates(logits);
    // selected stays -1 until the chain's last stage sets it to the index of the chosen token.
    llama_token_data_array all{m_candidates.data(), m_candidates.size(), -1, false};
    llama_sampler_apply(m_chain.get(), &all);
    llama_token token = all.data[all.selected].id;

    // The grammar sets a refused token's logit to minus infinity, so a single candidate with logit
    // 1 shows whether the pick is allowed.
    llama_token_data single{token, 1.0F, 0.0F};
    llama_token_data_array one{&single, 1, -1, false};
    llama_sampler_apply(m_grammar.get(), &one);
    if (std::isinf(single.logit)) {
        fill_candidates(logits);
        llama_token_data_array allowed{m_candidates.data(), m_candidates.size(), -1, false};
        llama_sampler_apply(m_grammar.get(), &allowed);
        bool any = false;
        // If every token is at minus infinity, the grammar allows nothing further.
        for (const auto& candidate : m_candidates) any = any || !std::isinf(candidate.logit);
        if (!any) return std::nullopt;
        llama_sampler_apply(m_chain.get(), &allowed);
        token = allowed.data[allowed.selected].id;
    }
    // Only the final token, after any second pick, is accepted, so the states of both samplers
    // match what the sequence actually gets.
    llama_sampler_accept(m_grammar.get(), token);
    llama_sampler_accept(m_chain.get(), token);
    return token;
}

}  // namespace quelvio::service
