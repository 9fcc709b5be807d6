#include "core/prompts.hpp"

#include <algorithm>
#include <string>

#include "core/text.hpp"

namespace quelvio::service {

namespace {

// A reply is two or three sentences; this leaves room for a page's own, longer prompt.
constexpr int chat_max_tokens = 512;
// An evaluation copies the text three times (about a token per 4 bytes each) and adds
// its keys and issues; a short turn needs far less than a long one, and what is not
// reserved for the answer is left for the prompt.
constexpr std::size_t evaluation_base_tokens = 400;
constexpr std::size_t evaluation_most_tokens = 1024;
// Enough context to see what the learner meant, little enough to stay fast: every prompt
// token is read by the model before it writes anything.
constexpr std::size_t context_turns = 4;
constexpr std::size_t context_turn_bytes = 400;

constexpr std::string_view partner_prompt =
    "You are a friendly conversation partner for someone who is practising spoken English. "
    "Keep the conversation going naturally: answer in 2-3 short sentences of simple, everyday "
    "English, and end with a question that invites the learner to say more. "
    "Never correct the learner's mistakes and never comment on their English: corrections are "
    "shown to them separately. If the learner writes in another language, answer in English. "
    "Write plain sentences without lists, markdown or emoji, because your replies are read aloud.";

constexpr std::string_view evaluator_text =
    R"(You check one turn of an English learner. Answer with only this JSON:
{"original":"<the turn, copied>","english":true,"native_alternative":"<how a native speaker would say it>","corrected":"<the turn with only its mistakes fixed>","issues":[{"type":"grammar","severity":"medium","span":"<words copied from the turn>","suggestion":"<what to say instead of span>","explanation":"<one short sentence>"}]}
type: "grammar" (tense, agreement, articles, prepositions, word order), "vocabulary" (a wrong or made-up word), "naturalness" (correct but not what a native speaker says), "pronunciation" (a similar-sounding wrong word, as speech recognition writes a mispronounced one).
severity: "high" (meaning unclear or changed), "medium" (wrong but understood), "low" (a small slip or style).
"span" is copied character for character from the turn, as short as possible. One issue per problem. Ignore capitals and punctuation. A correct, natural turn has "issues":[].
A turn not in English: "english":false, "issues":[], "corrected" is the turn, "native_alternative" says it in English.
Earlier turns only show what the learner means.)";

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
        user += "Earlier turns:\n";
        for (std::size_t i = first; i < request.context.size(); ++i) {
            const Turn& turn = request.context[i];
            user += speaker(turn) + ": " + shorten_utf8(trim(turn.content), context_turn_bytes) + "\n";
        }
        user += "\n";
    }
    user += "The turn to check:\n";
    user += request.text;

    Generation generation;
    generation.kind = Generation::Kind::evaluation;
    generation.max_tokens = static_cast<int>(
        std::min(evaluation_base_tokens + request.text.size() * 3 / 4, evaluation_most_tokens));
    generation.messages = {{"system", std::string(evaluator_text)}, {"user", std::move(user)}};
    return generation;
}

}  // namespace quelvio::service
