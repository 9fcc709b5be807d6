#include "backend/llama/utf8_assembler.hpp"

namespace quelvio::service {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

}  // namespace

// Replacement follows the "maximal subpart" rule: a broken sequence costs one U+FFFD for
// its valid prefix, and the byte that broke it is looked at again as a new start.
std::string Utf8Assembler::push(std::string_view piece) {
    std::string out;
    out.reserve(piece.size() + 3);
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
        if (byte < 0x80) {
            out += static_cast<char>(byte);
            continue;
        }
        // Lead bytes, with the first continuation's range that excludes overlong forms,
        // surrogates and code points above U+10FFFF.
        if (byte >= 0xC2 && byte <= 0xDF) {
            m_needed = 1;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            m_needed = 2;
            if (byte == 0xE0) m_low = 0xA0;
            if (byte == 0xED) m_high = 0x9F;
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            m_needed = 3;
            if (byte == 0xF0) m_low = 0x90;
            if (byte == 0xF4) m_high = 0x8F;
        } else {
            out += replacement;  // a stray continuation byte, C0, C1 or F5..FF
            continue;
        }
        m_held = static_cast<char>(byte);
    }
    return out;
}

void Utf8Assembler::reset() {
    m_held.clear();
    m_needed = 0;
    m_low = 0x80;
    m_high = 0xBF;
}

std::string Utf8Assembler::finish() {
    if (m_needed == 0) return {};
    reset();
    return std::string(replacement);
}

}  // namespace quelvio::service
