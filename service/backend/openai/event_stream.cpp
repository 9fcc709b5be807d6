/*
 * Decodes a server-sent event stream incrementally and reads chat-completions events. feed cuts
 * incoming bytes at line feeds, keeping an unfinished line in m_pending; line folds each complete
 * line into the current event's name and data; dispatch hands a finished event to the handler and
 * clears it. A handler returning false stops feed at once, and the rest of that chunk is dropped.
 * read_completion_chunk then turns one event into a CompletionChunk.
 */
#include "backend/openai/event_stream.hpp"

#include <nlohmann/json.hpp>

#include "backend/openai/upstream_json.hpp"
#include "common/utf8.hpp"

namespace quelvio::service::openai {

bool EventStreamDecoder::feed(std::string_view bytes, const EventHandler& on_event) {
    while (!bytes.empty()) {
        const auto newline = bytes.find('\n');
        if (newline == std::string_view::npos) {
            // The limit counts the buffered part plus the new bytes, so a line that never ends
            // cannot grow memory without bound.
            if (m_pending.size() + bytes.size() > m_max_line) {
                m_overflowed = true;
                return false;
            }
            m_pending.append(bytes);
            return true;
        }
        if (m_pending.size() + newline > m_max_line) {
            m_overflowed = true;
            return false;
        }
        bool go_on = true;
        // With nothing buffered, the line is parsed straight from the input without a copy.
        if (m_pending.empty()) {
            go_on = line(bytes.substr(0, newline), on_event);
        } else {
            m_pending.append(bytes.substr(0, newline));
            // A moved-from string's contents are unspecified, so m_pending is cleared explicitly
            // before the next line is appended.
            const std::string whole = std::move(m_pending);
            m_pending.clear();
            go_on = line(whole, on_event);
        }
        bytes.remove_prefix(newline + 1);
        if (!go_on) return false;
    }
    return true;
}

bool EventStreamDecoder::finish(const EventHandler& on_event) {
    m_pending.clear();
    return dispatch(on_event);
}

bool EventStreamDecoder::line(std::string_view text, const EventHandler& on_event) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    // A blank line, including a lone "\r", ends the current event.
    if (text.empty()) return dispatch(on_event);
    if (text.front() == ':') return true;  // a comment: servers send them as keep-alives
    const auto colon = text.find(':');
    const std::string_view field = text.substr(0, colon);
    // A line with no colon is a field name with an empty value.
    std::string_view value = colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "data") {
        // Successive data lines join with '\n': "data: a" then "data: b" give "a\nb".
        if (m_has_data) m_data += '\n';
        m_data.append(value);
        m_has_data = true;
    } else if (field == "event") {
        m_event.assign(value);
    } else if (field == "error") {
        // Not a standard field, but some servers report a failure mid-stream this way.
        m_event = "error";
        if (m_has_data) m_data += '\n';
        m_data.append(value);
        m_has_data = true;
    }
    return true;
}

bool EventStreamDecoder::dispatch(const EventHandler& on_event) {
    // The name is reset even when no data came, so an event: line with no data does not carry over
    // to the next event.
    const std::string event = m_event.empty() ? "message" : std::move(m_event);
    m_event.clear();
    // An event without data lines is dropped, and true keeps reading going.
    if (!m_has_data) return true;
    const std::string data = std::move(m_data);
    m_data.clear();
    m_has_data = false;
    return on_event(event, data);
}

namespace {

std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

CompletionChunk read_completion_chunk(std::string_view event, std::string_view data) {
    CompletionChunk chunk;
    data = trim(data);
    // Checked before [DONE], so an error event is reported whatever its data says.
    if (event == "error") {
        chunk.kind = CompletionChunk::Kind::error;
        chunk.text = upstream_message(data);
        return chunk;
    }
    if (data == "[DONE]") {
        chunk.kind = CompletionChunk::Kind::done;
        return chunk;
    }
    // Invalid UTF-8 is repaired first, and the false argument makes a parse error yield a
    // discarded value instead of throwing; that value is not an object, so the chunk stays
    // Kind::nothing.
    const auto json = nlohmann::json::parse(utf8::repair(data, utf8::Repair::each_sequence), nullptr, false);
    if (!json.is_object()) return chunk;
    if (const auto error = json.find("error"); error != json.end() && !error->is_null()) {
        chunk.kind = CompletionChunk::Kind::error;
        chunk.text = upstream_message(data);
        return chunk;
    }
    // Read before choices, so a chunk with usage but no choices still reports its token count.
    chunk.completion_tokens = completion_tokens(json);
    const auto choices = json.find("choices");
    if (choices == json.end() || !choices->is_array() || choices->empty()) return chunk;
    const auto& choice = choices->front();
    if (!choice.is_object()) return chunk;
    const auto delta = choice.find("delta");
    if (delta == choice.end() || !delta->is_object()) return chunk;
    const auto content = delta->find("content");
    if (content == delta->end() || !content->is_string()) return chunk;
    auto text = content->get<std::string>();
    // An empty content string, as in a role-only delta, counts as nothing rather than an empty
    // piece.
    if (text.empty()) return chunk;
    chunk.kind = CompletionChunk::Kind::piece;
    chunk.text = std::move(text);
    return chunk;
}

}  // namespace quelvio::service::openai
