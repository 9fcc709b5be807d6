#pragma once
// The operator's list of access tokens for `--auth tokens`: one line per token, holding
// the SHA-256 of the token (64 lowercase hex digits), then optionally whitespace and a
// name. Blank lines and lines starting with `#` are skipped. The file never holds a token
// itself, so reading it gives nobody access.
#include <string>
#include <string_view>
#include <vector>

namespace quelvio::service::auth {

struct TokenEntry {
    std::string digest;  // 32 raw bytes
    std::string name;    // may be empty
};

struct TokensFile {
    std::vector<TokenEntry> entries;
    std::string error;  // non-empty when a line is malformed; names the line
};

TokensFile parse_tokens_file(std::string_view text);

// The line that lets `token` in; the same as `printf %s "$TOKEN" | sha256sum | cut -d' ' -f1`.
std::string token_file_line(std::string_view token);

}  // namespace quelvio::service::auth
