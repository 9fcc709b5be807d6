#pragma once
// UTF-8 for the application and the practice service alike: well-formedness (RFC 3629: no
// overlong forms, no surrogates, nothing past U+10FFFF), decoding, repair to U+FFFD, cuts
// at character boundaries, pieces joined into whole characters, Unicode white space.
// Header only, so that both builds take it as it is.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quelvio::utf8 {

// U+FFFD REPLACEMENT CHARACTER, encoded.
inline constexpr std::string_view replacement = "\xEF\xBF\xBD";

struct Decoded {
    char32_t code_point;
    std::size_t length;
};

namespace detail {

// For a lead byte: the sequence's length and the range its second byte must fall in
// (which is what excludes overlong forms, surrogates and values past U+10FFFF); length 0
// for a byte that starts no sequence (a continuation byte, C0, C1, F5..FF).
struct Lead {
    std::size_t length;
    unsigned char low, high;
};

inline constexpr Lead lead_of(unsigned char byte) {
    if (byte < 0x80) return {1, 0, 0};
    if (byte >= 0xC2 && byte <= 0xDF) return {2, 0x80, 0xBF};
    if (byte == 0xE0) return {3, 0xA0, 0xBF};
    if (byte == 0xED) return {3, 0x80, 0x9F};
    if (byte >= 0xE1 && byte <= 0xEF) return {3, 0x80, 0xBF};
    if (byte == 0xF0) return {4, 0x90, 0xBF};
    if (byte >= 0xF1 && byte <= 0xF3) return {4, 0x80, 0xBF};
    if (byte == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

inline bool continues(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace detail

// Length of the well-formed character starting at text[at], or 0 when none starts there
// (also when it is cut short by the end of `text`). `at` must be < text.size().
inline std::size_t sequence_length(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const detail::Lead lead = detail::lead_of(byte(at));
    if (lead.length <= 1) return lead.length;
    if (at + lead.length > text.size()) return 0;
    if (byte(at + 1) < lead.low || byte(at + 1) > lead.high) return 0;
    for (std::size_t i = 2; i < lead.length; ++i)
        if (!detail::continues(byte(at + i))) return 0;
    return lead.length;
}

// The character at the start of `bytes`, or nothing when none is well-formed there.
inline std::optional<Decoded> decode(std::string_view bytes) {
    if (bytes.empty()) return std::nullopt;
    const std::size_t length = sequence_length(bytes, 0);
    if (length == 0) return std::nullopt;
    static constexpr unsigned char lead_bits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t value = static_cast<unsigned char>(bytes[0]) & lead_bits[length];
    for (std::size_t i = 1; i < length; ++i)
        value = value << 6 | (static_cast<unsigned char>(bytes[i]) & 0x3F);
    return Decoded{value, length};
}

// The character at text[at], with an ill-formed byte read as U+FFFD of length one.
inline Decoded decode_or_replacement(std::string_view text, std::size_t at) {
    if (auto decoded = decode(text.substr(at))) return *decoded;
    return {0xFFFD, 1};
}

inline bool is_valid(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = sequence_length(text, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

// How a repair counts what it replaces.
enum class Repair {
    // Each byte that starts no well-formed character becomes one U+FFFD.
    each_byte,
    // A broken sequence and the continuation bytes right after it become one U+FFFD.
    each_sequence,
};

// `text` with everything ill-formed replaced by U+FFFD; well-formed text is unchanged.
inline std::string repair(std::string_view text, Repair how = Repair::each_byte) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = sequence_length(text, at);
        if (length > 0) {
            out.append(text, at, length);
            at += length;
            continue;
        }
        out += replacement;
        ++at;
        if (how == Repair::each_sequence)
            while (at < text.size() && detail::continues(static_cast<unsigned char>(text[at]))) ++at;
    }
    return out;
}

// The longest prefix of well-formed `text` of at most `max_bytes` that ends at a character
// boundary.
inline std::string_view prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t end = max_bytes;
    while (end > 0 && detail::continues(static_cast<unsigned char>(text[end]))) --end;
    return text.substr(0, end);
}

inline void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

inline bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Streamed pieces (a model's tokens) split characters anywhere: a byte-fallback
// vocabulary gives one byte of a character per token, and a random or confused model
// gives bytes that never form one. This joins pieces into whole characters, holding an
// incomplete one back until it completes. A broken sequence costs one U+FFFD for its
// well-formed start, and the byte that broke it is read again as a new start (the
// "maximal subpart" practice).
class Assembler {
public:
    // The whole characters that `piece` completes (possibly none).
    std::string push(std::string_view piece) {
        std::string out;
        out.reserve(piece.size() + replacement.size());
        for (std::size_t i = 0; i < piece.size();) {
            const auto byte = static_cast<unsigned char>(piece[i]);
            if (m_needed > 0) {
                if (byte < m_low || byte > m_high) {
                    out += replacement;
                    reset();
                    continue;  // this byte starts afresh
                }
                m_held += static_cast<char>(byte);
                m_low = 0x80;
                m_high = 0xBF;
                if (--m_needed == 0) {
                    out += m_held;
                    reset();
                }
                ++i;
                continue;
            }
            ++i;
            const detail::Lead lead = detail::lead_of(byte);
            if (lead.length == 1) {
                out += static_cast<char>(byte);
            } else if (lead.length == 0) {
                out += replacement;
            } else {
                m_held = static_cast<char>(byte);
                m_needed = static_cast<int>(lead.length) - 1;
                m_low = lead.low;
                m_high = lead.high;
            }
        }
        return out;
    }

    // Ends the text: a held-back incomplete character becomes U+FFFD.
    std::string finish() {
        if (m_needed == 0) return {};
        reset();
        return std::string(replacement);
    }

private:
    void reset() {
        m_held.clear();
        m_needed = 0;
        m_low = 0x80;
        m_high = 0xBF;
    }

    std::string m_held;                         // the bytes of an incomplete character
    int m_needed = 0;                           // continuation bytes still expected
    unsigned char m_low = 0x80, m_high = 0xBF;  // range the next continuation byte must fall in
};

}  // namespace quelvio::utf8
