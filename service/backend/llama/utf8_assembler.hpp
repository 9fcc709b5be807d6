#pragma once
#include <string>
#include <string_view>

namespace quelvio::service {

// Token pieces split characters anywhere: a byte-fallback vocabulary emits one byte of a
// character per token, and a random or confused model emits bytes that never form one.
// This joins pieces into whole UTF-8 characters, holding back an incomplete sequence
// until it completes and replacing each invalid byte sequence with U+FFFD.
class Utf8Assembler {
public:
    // Returns the whole characters that `piece` completes (possibly empty).
    std::string push(std::string_view piece);
    // Ends the text: a held-back incomplete sequence becomes U+FFFD.
    std::string finish();

private:
    void reset();

    std::string m_held;                         // the bytes of an incomplete character
    int m_needed = 0;                           // continuation bytes still expected
    unsigned char m_low = 0x80, m_high = 0xBF;  // range the next continuation byte must fall in
};

}  // namespace quelvio::service
