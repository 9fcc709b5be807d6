/*
 * Parses the tokens file line by line into raw SHA-256 digests with optional names, and gives the
 * line that a token needs. Parsing is all or nothing: the first malformed line empties the entries
 * and sets an error naming that line's 1-based number.
 */
#include "auth/tokens_file.hpp"

#include "auth/crypto.hpp"

namespace quelvio::service::auth {

namespace {

// Newline is not in this set because lines are split on it first; a "\r" left by CRLF endings is
// trimmed as space.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// Only lowercase digits count: 'A' to 'F' give -1, so an upper-case digest fails to decode.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Turns 64 hex digits into 32 bytes, two digits per byte; for example "ba" gives 11<<4 | 10 =
// 0xba. Any other length fails, so a token written in place of its digest is an error.
bool decode_digest(std::string_view hex, std::string& digest) {
    if (hex.size() != 64) return false;
    digest.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int high = hex_value(hex[i]);
        int low = hex_value(hex[i + 1]);
        if (high < 0 || low < 0) return false;
        digest += static_cast<char>(high << 4 | low);
    }
    return true;
}

}  // namespace

TokensFile parse_tokens_file(std::string_view text) {
    TokensFile file;
    std::size_t line_number = 0;
    while (!text.empty()) {
        ++line_number;
        std::size_t end = text.find('\n');
        std::string_view line = trim(text.substr(0, end));
        // With no newline left, the rest is the last line and the loop ends after it. A final
        // newline leaves the text empty, so no extra line is counted.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;

        // The digest word runs up to the first whitespace, so a "#" straight after the digits
        // belongs to that word and makes it too long.
        std::size_t gap = 0;
        while (gap < line.size() && !is_space(line[gap])) ++gap;
        TokenEntry entry;
        if (!decode_digest(line.substr(0, gap), entry.digest)) {
            file.entries.clear();
            file.error =
                "line " + std::to_string(line_number) +
                ": expected the SHA-256 of a token as 64 lowercase hex digits, then an optional name";
            return file;
        }
        // The name is whatever follows the digest, trimmed. It may be empty, or "-" as sha256sum
        // writes for standard input.
        entry.name = std::string(trim(line.substr(gap)));
        file.entries.push_back(std::move(entry));
    }
    return file;
}

std::string token_file_line(std::string_view token) { return sha256_hex(token); }

}  // namespace quelvio::service::auth
