#include "core/prompts.hpp"

#include <string>

#include "core/text.hpp"

namespace quelvio::service {

namespace {

// A reply is two or three sentences; this leaves room for a page's own, longer prompt.
constexpr int chat_max_tokens = 512;
// An evaluation repeats the text twice and explains each issue.
constexpr int evaluation_max_tokens = 1024;
// Enough context to judge what the learner meant, little enough to stay fast.
constexpr std::size_t context_turns = 6;
constexpr std::size_t context_turn_bytes = 600;

constexpr std::string_view partner_prompt =
    "You are a friendly conversation partner for someone who is practising spoken English. "
    "Keep the conversation going naturally: answer in 2-3 short sentences of simple, everyday "
    "English, and end with a question that invites the learner to say more. "
    "Never correct the learner's mistakes and never comment on their English: corrections are "
    "shown to them separately. If the learner writes in another language, answer in English. "
    "Write plain sentences without lists, markdown or emoji, because your replies are read aloud.";

constexpr std::string_view evaluator_text =
    R"(You check one turn of an English learner in a conversation practice. Answer with one JSON object and nothing else, in exactly this shape:
{"original": "<the learner's text, copied exactly>", "english": true, "native_alternative": "<how a native speaker would naturally say it>", "corrected": "<the learner's text with only its mistakes fixed>", "issues": [{"type": "grammar", "severity": "medium", "span": "<words copied exactly from the learner's text>", "suggestion": "<what to write instead of span>", "explanation": "<one short sentence>"}]}

Issue types:
- "grammar": tense, agreement, articles, prepositions, word order, plurals and other rules of form.
- "vocabulary": a wrong or misused word, or a word that does not exist.
- "naturalness": correct, but not what a native speaker would say.
- "pronunciation": a word that sounds like the intended one but is a different word, as speech recognition writes a mispronounced word.

Severities:
- "high": the meaning is unclear or changed.
- "medium": clearly wrong, but the meaning gets through.
- "low": a small slip or a matter of style.

Rules:
- "span" must be copied character for character from the learner's text: the same spelling, case and punctuation, as short as possible while still showing the problem.
- Report each problem once. Ignore capital letters and punctuation: the text may come from speech recognition.
- When the turn is correct and natural, "issues" is [] and "corrected" is the text unchanged.
- When the turn is not in English, "english" is false, "issues" is [], "corrected" is the text unchanged and "native_alternative" is how to say it in English.
- Judge only the learner's turn; the conversation before it is there to show what the learner means.)";

std::string speaker(const Turn& turn) { return turn.role == "assistant" ? "Partner" : "Learner"; }

}  // namespace

std::string_view default_partner_prompt() { return partner_prompt; }
std::string_view evaluator_prompt() { return evaluator_text; }

Generation chat_generation(const ChatRequest& request) {
    Generation generation;
    generation.kind = Generation::Kind::chat;
    generation.max_tokens = chat_max_tokens;
    if (request.messages.empty() || request.messages.front().role != "system") {
        generation.messages.push_back({"system", std::string(partner_prompt)});
    }
    generation.messages.insert(generation.messages.end(), request.messages.begin(), request.messages.end());
    return generation;
}

Generation evaluation_generation(const EvaluateRequest& request) {
    std::string user;
    const std::size_t first =
        request.context.size() > context_turns ? request.context.size() - context_turns : 0;
    if (first < request.context.size()) {
        user += "The conversation so far:\n";
        for (std::size_t i = first; i < request.context.size(); ++i) {
            const Turn& turn = request.context[i];
            user += speaker(turn) + ": " + shorten_utf8(trim(turn.content), context_turn_bytes) + "\n";
        }
        user += "\n";
    }
    user += "The learner's turn to check:\n";
    user += request.text;

    Generation generation;
    generation.kind = Generation::Kind::evaluation;
    generation.max_tokens = evaluation_max_tokens;
    generation.messages = {{"system", std::string(evaluator_text)}, {"user", std::move(user)}};
    return generation;
}

}  // namespace quelvio::service
