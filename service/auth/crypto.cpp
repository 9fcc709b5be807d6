/*
 * Wraps OpenSSL for SHA-256, HMAC-SHA256, random bytes and constant-time comparison, and
 * implements unpadded base64url directly. Digests and MACs come back as raw bytes. sha256_hex and
 * base64url_encode turn bytes into text, and random_token feeds random_bytes into
 * base64url_encode. A failed OpenSSL call throws std::runtime_error.
 */
#include "auth/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace quelvio::service::auth {

namespace {

constexpr std::string_view base64url_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// This is the inverse of base64url_alphabet: each of its characters maps to its index there. Any
// other character maps to -1, which makes decoding fail.
int base64url_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

}  // namespace

std::string sha256(std::string_view data) {
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

std::string sha256_hex(std::string_view data) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char byte : sha256(data)) {
        // The high nibble comes first, so byte 0x3a gives "3a", and a digest always yields 64
        // characters.
        out += digits[byte >> 4];
        out += digits[byte & 0x0f];
    }
    return out;
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(),
             &length) == nullptr) {
        throw std::runtime_error("HMAC-SHA256 failed");
    }
    return std::string(reinterpret_cast<const char*>(mac.data()), length);
}

std::string random_bytes(std::size_t count) {
    std::string out(count, '\0');
    // With count zero, RAND_bytes is not called and the empty string comes back.
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
        throw std::runtime_error("no random bytes from the system");
    }
    return out;
}

// The default of 32 bytes gives 43 characters, and 12 bytes give 16.
std::string random_token(std::size_t count) { return base64url_encode(random_bytes(count)); }

std::string base64url_encode(std::string_view bytes) {
    std::string out;
    // Four characters per three bytes, rounded up, with no padding: 1 byte gives 2 characters, 2
    // give 3, 3 give 4.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned value = (static_cast<unsigned char>(bytes[i]) << 16) |
                         (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                         static_cast<unsigned char>(bytes[i + 2]);
        out += base64url_alphabet[(value >> 18) & 63];
        out += base64url_alphabet[(value >> 12) & 63];
        out += base64url_alphabet[(value >> 6) & 63];
        out += base64url_alphabet[value & 63];
    }
    if (bytes.size() - i == 1) {
        unsigned value = static_cast<unsigned char>(bytes[i]) << 16;
        out += base64url_alphabet[(value >> 18) & 63];
        out += base64url_alphabet[(value >> 12) & 63];
    } else if (bytes.size() - i == 2) {
        unsigned value =
            (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += base64url_alphabet[(value >> 18) & 63];
        out += base64url_alphabet[(value >> 12) & 63];
        out += base64url_alphabet[(value >> 6) & 63];
    }
    return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
    // A remainder of 2 characters carries one byte and 3 carry two. A lone leftover character
    // holds only six bits and can never finish a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        int value = base64url_value(c);
        if (value < 0) return std::nullopt;
        // Older bits shift out of the unsigned buffer without harm, because at most 13 bits are
        // ever still unread.
        buffer = (buffer << 6) | static_cast<unsigned>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xff);
        }
    }
    // Leftover bits must be zero, so every byte string has exactly one spelling.
    if ((buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

bool equal_in_constant_time(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Two empty views are equal without calling CRYPTO_memcmp. Otherwise CRYPTO_memcmp reads all
    // bytes and does not stop at the first difference.
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quelvio::service::auth
