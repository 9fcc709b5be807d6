#include "backend/llama/evaluation_closer.hpp"

#include <array>

namespace quelvio::service {

namespace {

// Walks the shape over `prefix`. While prefix is left, each part consumes its piece of it;
// once the prefix runs out (inside a part or between parts), every part from there on
// writes its least completion to `out` instead.
class Closer {
public:
    explicit Closer(std::string_view prefix) : m_rest(prefix) {}

    std::optional<std::string> run() {
        evaluation();
        if (m_failed || !m_rest.empty()) return std::nullopt;
        return m_out;
    }

private:
    bool ran_out() const { return m_rest.empty(); }

    void literal(std::string_view text) {
        if (m_failed) return;
        if (ran_out()) {
            m_out += text;
        } else if (m_rest.starts_with(text)) {
            m_rest.remove_prefix(text.size());
        } else if (text.starts_with(m_rest)) {
            m_out += text.substr(m_rest.size());
            m_rest = {};
        } else {
            m_failed = true;
        }
    }

    // One of several literals; the first is the least.
    template <std::size_t N>
    void choice(const std::array<std::string_view, N>& options) {
        if (m_failed) return;
        for (const auto option : options) {
            if (m_rest.starts_with(option) || (!ran_out() && option.starts_with(m_rest)))
                return literal(option);
        }
        if (ran_out()) return literal(options.front());
        m_failed = true;
    }

    void string(bool non_empty) {
        if (m_failed) return;
        literal("\"");
        if (m_failed) return;
        bool has_char = false;
        bool escaped = false;
        while (!m_rest.empty()) {
            const char c = m_rest.front();
            m_rest.remove_prefix(1);
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
                has_char = true;
            } else if (c == '"') {
                return;
            } else {
                has_char = true;
            }
        }
        if (escaped) m_out += 'n';  // a lone backslash and "n": the shortest whole escape
        // A span the model never wrote: one that matches no learner's text, so the issue
        // is dropped when the evaluation is checked.
        if (non_empty && !has_char) m_out += "\\u0000";
        m_out += '"';
    }

    void issue() {
        literal("{\"type\": ");
        choice(std::array<std::string_view, 4>{"\"grammar\"", "\"vocabulary\"", "\"naturalness\"",
                                               "\"pronunciation\""});
        literal(", \"severity\": ");
        choice(std::array<std::string_view, 3>{"\"low\"", "\"medium\"", "\"high\""});
        literal(", \"span\": ");
        string(true);
        literal(", \"suggestion\": ");
        string(false);
        literal(", \"explanation\": ");
        string(false);
        literal("}");
    }

    void issues() {
        if (m_failed) return;
        if (ran_out()) return literal("[]");
        if (m_rest.starts_with("[]")) return literal("[]");
        literal("[");
        for (;;) {
            if (m_failed) return;
            if (ran_out()) return literal("]");  // right after "[" or a whole issue
            if (m_rest.front() == ']') return literal("]");
            if (m_rest.front() == ',') literal(", ");
            issue();
        }
    }

    void evaluation() {
        literal("{\"original\": ");
        string(false);
        literal(", \"english\": ");
        choice(std::array<std::string_view, 2>{"true", "false"});
        literal(", \"native_alternative\": ");
        string(false);
        literal(", \"corrected\": ");
        string(false);
        literal(", \"issues\": ");
        issues();
        literal("}");
    }

    std::string_view m_rest;
    std::string m_out;
    bool m_failed = false;
};

}  // namespace

std::optional<std::string> close_evaluation(std::string_view prefix) { return Closer(prefix).run(); }

}  // namespace quelvio::service
