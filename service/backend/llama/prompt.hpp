#pragma once
#include <llama.h>

#include <string>
#include <vector>

#include "backend/backend.hpp"

namespace quelvio::service {

// Turns a conversation into the model's prompt tokens through its own chat template
// (chatml when it has none that llama.cpp knows), ending with the assistant's prefix.
// Safe to use from many threads: it only reads the vocabulary.
class PromptBuilder {
public:
    explicit PromptBuilder(const llama_model* model);

    std::vector<llama_token> tokens(const Turns& turns) const;
    // The tokens that every conversation under this system prompt begins with: what the
    // prompts of [system, user …] and [system, assistant …] share. Read ahead into the
    // cache, they spare the first reply under this prompt most of its reading.
    std::vector<llama_token> system_prefix(const std::string& system) const;
    // The tokens before the learner's first words in every conversation under this system
    // prompt that the learner opens (the partner's and the evaluator's always are): the
    // system prefix and the learner's turn header. What is read ahead for a standing prompt.
    std::vector<llama_token> learner_opening(const std::string& system) const;
    // What follows a partner's reply that ended by itself in the next prompt, up to the
    // learner's words: the end of the reply's turn and the start of the learner's (chatml:
    // "<|im_end|>\n<|im_start|>user\n"). Read while the learner speaks, the next turn
    // finds it cached.
    std::vector<llama_token> after_reply() const;
    const std::string& template_name() const { return m_template; }

private:
    std::vector<std::string> template_parts(const Turns& turns) const;
    std::string apply_template(const std::vector<llama_chat_message>& messages) const;
    void append_tokens(std::vector<llama_token>& out, const std::string& text, bool control_tokens) const;

    const llama_vocab* m_vocab;
    std::string m_template;
};

}  // namespace quelvio::service
