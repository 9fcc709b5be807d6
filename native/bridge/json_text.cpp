#include "json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "common/utf8.hpp"

namespace quelvio::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned code) {
    out += "\\u";
    out += kHex[(code >> 12) & 0xf];
    out += kHex[(code >> 8) & 0xf];
    out += kHex[(code >> 4) & 0xf];
    out += kHex[code & 0xf];
}

}  // namespace

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    if (c < 0x20)
                        append_u_escape(out, c);
                    else
                        out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        const std::size_t length = utf8::sequence_length(text, i);
        if (length == 0) {
            // Error texts may quote bytes from outside (a command name, a file name);
            // the page must still receive valid JSON.
            append_u_escape(out, 0xfffd);
            ++i;
            continue;
        }
        // U+2028 and U+2029 are valid in JSON but end a line in older script parsers,
        // and the answer text may end up inside script source.
        if (length == 3 && c == 0xe2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) & 0xfe) == 0xa8) {
            append_u_escape(out, 0x2028 | (static_cast<unsigned char>(text[i + 2]) & 1));
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    out += '"';
    return out;
}

std::string float_array(std::span<const float> v) {
    // The shortest round-trip form of a float needs at most 15 characters ("-1.1754944e-38").
    constexpr std::size_t kMaxPerValue = 16;
    std::string out;
    out.resize(2 + v.size() * kMaxPerValue);
    char* p = out.data();
    char* const end = out.data() + out.size();
    *p++ = '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) *p++ = ',';
        const float x = v[i];
        if (!std::isfinite(x)) {
            // JSON has no NaN or infinity; write what the page's own serialiser writes.
            std::memcpy(p, "null", 4);
            p += 4;
            continue;
        }
        p = std::to_chars(p, end, x).ptr;
    }
    *p++ = ']';
    out.resize(static_cast<std::size_t>(p - out.data()));
    return out;
}

std::string envelope(const Reply& reply) {
    if (reply.is_error) return "{\"error\":" + quote(reply.body) + "}";
    return "{\"ok\":" + reply.body + "}";
}

}  // namespace quelvio::json
