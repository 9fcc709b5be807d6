#include "backend/llama/prompt.hpp"

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace quelvio::service {

namespace {

// A stand-in for turn contents while the template is applied; `fill` is lengthened until
// no content holds the marker, so the markers found afterwards are all ours.
std::string marker(const std::string& fill, std::size_t index) {
    return "\x1f" + fill + std::to_string(index) + "\x1f";
}

// Whether llama.cpp knows the template and it carries every turn through, in order
// (contents are put back in place of their markers afterwards).
bool template_usable(const char* tmpl) {
    const char* roles[] = {"system", "user", "assistant", "user"};
    std::vector<std::string> markers;
    std::vector<llama_chat_message> probe;
    for (std::size_t i = 0; i < std::size(roles); ++i) markers.push_back(marker("t", i));
    for (std::size_t i = 0; i < std::size(roles); ++i) probe.push_back({roles[i], markers[i].c_str()});
    const int32_t n = llama_chat_apply_template(tmpl, probe.data(), probe.size(), true, nullptr, 0);
    if (n < 0) return false;
    std::string out(static_cast<std::size_t>(n), '\0');
    llama_chat_apply_template(tmpl, probe.data(), probe.size(), true, out.data(), n);
    std::size_t at = 0;
    for (const auto& m : markers) {
        at = out.find(m, at);
        if (at == std::string::npos) return false;
        at += m.size();
    }
    return true;
}

}  // namespace

PromptBuilder::PromptBuilder(const llama_model* model) : m_vocab(llama_model_get_vocab(model)) {
    const char* own = llama_model_chat_template(model, nullptr);
    m_template = own != nullptr && template_usable(own) ? own : "chatml";
}

std::string PromptBuilder::apply_template(const std::vector<llama_chat_message>& messages) const {
    std::string out(1024, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int32_t n = llama_chat_apply_template(m_template.c_str(), messages.data(), messages.size(),
                                                    true, out.data(), static_cast<int32_t>(out.size()));
        if (n < 0) throw std::runtime_error("the model's chat template failed");
        if (static_cast<std::size_t>(n) <= out.size()) {
            out.resize(static_cast<std::size_t>(n));
            return out;
        }
        out.resize(static_cast<std::size_t>(n));
    }
    throw std::runtime_error("the model's chat template failed");
}

void PromptBuilder::append_tokens(std::vector<llama_token>& out, const std::string& text,
                                  bool control_tokens) const {
    if (text.empty()) return;
    const auto length = static_cast<int32_t>(text.size());
    const std::size_t start = out.size();
    out.resize(start + text.size() + 2);
    int32_t n = llama_tokenize(m_vocab, text.data(), length, out.data() + start,
                               static_cast<int32_t>(out.size() - start), false, control_tokens);
    if (n < 0) {
        if (n == INT32_MIN) throw std::runtime_error("the conversation is too long to tokenise");
        out.resize(start + static_cast<std::size_t>(-n));
        n = llama_tokenize(m_vocab, text.data(), length, out.data() + start, -n, false, control_tokens);
        if (n < 0) throw std::runtime_error("the conversation could not be tokenised");
    }
    out.resize(start + static_cast<std::size_t>(n));
}

// The template's text around the turns' contents: part i comes before turn i's content,
// the last part after the last content.
std::vector<std::string> PromptBuilder::template_parts(const Turns& turns) const {
    std::string fill = "t";
    for (bool clash = true; clash;) {
        clash = false;
        for (const auto& turn : turns) clash = clash || turn.content.find("\x1f" + fill) != std::string::npos;
        if (clash) fill += 't';
    }
    std::vector<std::string> markers;
    std::vector<llama_chat_message> messages;
    markers.reserve(turns.size());
    for (std::size_t i = 0; i < turns.size(); ++i) markers.push_back(marker(fill, i));
    for (std::size_t i = 0; i < turns.size(); ++i)
        messages.push_back({turns[i].role.c_str(), markers[i].c_str()});
    const std::string templated = apply_template(messages);

    std::vector<std::string> parts;
    std::size_t at = 0;
    for (const auto& m : markers) {
        const std::size_t found = templated.find(m, at);
        if (found == std::string::npos) throw std::runtime_error("the model's chat template dropped a turn");
        parts.push_back(templated.substr(at, found - at));
        at = found + m.size();
    }
    parts.push_back(templated.substr(at));
    return parts;
}

// The template's own text may hold control tokens (<|im_start|> and the like); the turns'
// contents are tokenised as plain text, so a learner who types a control token's
// spelling cannot open a system turn of their own.
std::vector<llama_token> PromptBuilder::tokens(const Turns& turns) const {
    const std::vector<std::string> parts = template_parts(turns);
    std::vector<llama_token> out;
    if (llama_vocab_get_add_bos(m_vocab)) out.push_back(llama_vocab_bos(m_vocab));
    for (std::size_t i = 0; i < turns.size(); ++i) {
        append_tokens(out, parts[i], true);
        append_tokens(out, turns[i].content, false);
    }
    append_tokens(out, parts.back(), true);
    // Some templates spell the start token themselves.
    if (out.size() > 1 && out[0] == out[1] && out[0] == llama_vocab_bos(m_vocab)) out.erase(out.begin());
    return out;
}

std::vector<llama_token> PromptBuilder::learner_opening(const std::string& system) const {
    // The contents are tokenised apart from the template's text, so two openings differ
    // from the first token of the learner's words on.
    const auto one = tokens({{"system", system}, {"user", "a"}});
    const auto other = tokens({{"system", system}, {"user", "b"}});
    const auto end = std::mismatch(one.begin(), one.end(), other.begin(), other.end());
    return {one.begin(), end.first};
}

std::vector<llama_token> PromptBuilder::after_reply() const {
    const Turns probe = {{"system", "s"}, {"user", "a"}, {"assistant", "b"}, {"user", "c"}};
    std::vector<llama_token> out;
    append_tokens(out, template_parts(probe)[3], true);
    return out;
}

std::vector<llama_token> PromptBuilder::system_prefix(const std::string& system) const {
    // The first turn after the system turn is the learner's or the partner's; its role
    // and content are the first thing the two probes below differ in.
    const auto as_user = tokens({{"system", system}, {"user", "a"}});
    const auto as_partner = tokens({{"system", system}, {"assistant", "b"}, {"user", "c"}});
    const auto end = std::mismatch(as_user.begin(), as_user.end(), as_partner.begin(), as_partner.end());
    return {as_user.begin(), end.first};
}

}  // namespace quelvio::service
