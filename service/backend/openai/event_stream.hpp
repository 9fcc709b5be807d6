#pragma once
// Reading an upstream's chat-completions answer as server-sent events. The network cuts
// the body anywhere (inside a line, inside a UTF-8 character); only whole lines are
// looked at, so a character is never seen in halves.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quelvio::service::openai {

// Bytes in, whole events out: their name ("message" unless an `event:` line said
// otherwise) and their data lines joined by "\n".
class EventStreamDecoder {
public:
    // Returns false to stop reading.
    using EventHandler = std::function<bool(std::string_view event, std::string_view data)>;

    static constexpr std::size_t default_max_line = 1 << 20;
    explicit EventStreamDecoder(std::size_t max_line = default_max_line) : m_max_line(max_line) {}

    // Takes the next bytes of the body. Returns false when the handler asked to stop or a
    // line grew past the limit (`overflowed()` tells which).
    bool feed(std::string_view bytes, const EventHandler& on_event);
    // The body ended: an event whose closing blank line never came is still handed on,
    // but an unterminated last line is not (it may be cut short).
    bool finish(const EventHandler& on_event);
    bool overflowed() const { return m_overflowed; }

private:
    bool line(std::string_view text, const EventHandler& on_event);
    bool dispatch(const EventHandler& on_event);

    std::size_t m_max_line;
    std::string m_pending;  // bytes after the last line feed
    std::string m_event;
    std::string m_data;
    bool m_has_data = false;
    bool m_overflowed = false;
};

// What one event of a chat-completions stream means.
struct CompletionChunk {
    enum class Kind {
        nothing,  // a role-only first chunk, a keep-alive, something not understood
        piece,    // `text` is the next piece of the reply
        done,     // data: [DONE]
        error,    // `text` is the upstream's message (may be empty)
    };
    Kind kind = Kind::nothing;
    std::string text;
    std::optional<long long> completion_tokens;  // when the chunk carries usage
};

CompletionChunk read_completion_chunk(std::string_view event, std::string_view data);

}  // namespace quelvio::service::openai
