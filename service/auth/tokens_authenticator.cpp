// `tokens`: access tokens handed out by the operator, known here only by their SHA-256.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "auth/bearer.hpp"
#include "auth/crypto.hpp"
#include "auth/modes.hpp"
#include "auth/tokens_file.hpp"

namespace quelvio::service::auth {

namespace {

// Admits a request whose bearer token hashes to one of the digests loaded from the tokens file. It
// offers no providers.
class TokensAuthenticator final : public Authenticator {
public:
    explicit TokensAuthenticator(std::vector<TokenEntry> entries) : m_entries(std::move(entries)) {}

    bool allows(std::string_view authorization_header) const override {
        std::string_view token = bearer_token(authorization_header);
        // A header that carries no bearer token is refused before anything is hashed.
        if (token.empty()) return false;
        // The raw 32-byte digest is compared, the same form that the file parser stores, not its
        // hex spelling.
        std::string digest = sha256(token);
        // Every entry is compared, so the time taken says nothing about which one matched.
        bool found = false;
        for (const TokenEntry& entry : m_entries) found |= equal_in_constant_time(digest, entry.digest);
        return found;
    }

    OfferedProviders providers() const override { return {}; }

    void handle(const HttpRequest& request, HttpResponse& response) override {
        // An empty Router is passed, so this mode adds no routes of its own.
        answer_auth_request(Router(), request, response);
    }

private:
    std::vector<TokenEntry> m_entries;
};

}  // namespace

// Every failure to get a usable list throws a runtime_error that names the path, and then no
// authenticator is made.
std::unique_ptr<Authenticator> make_tokens_authenticator(const AuthOptions& options) {
    if (options.tokens_file.empty()) throw std::runtime_error("--auth tokens needs --tokens-file");
    // Binary mode keeps any "\r" bytes, and the parser trims them as whitespace.
    std::ifstream in(options.tokens_file, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read the tokens file " + options.tokens_file + ": " +
                                 std::strerror(errno));
    }
    std::ostringstream text;
    // Copies the whole file. Checking bad() afterwards catches a read error partway through, which
    // the open check cannot see.
    text << in.rdbuf();
    if (in.bad()) throw std::runtime_error("cannot read the tokens file " + options.tokens_file);

    TokensFile file = parse_tokens_file(text.str());
    if (!file.error.empty())
        throw std::runtime_error("tokens file " + options.tokens_file + ", " + file.error);
    // A file of only comments and blank lines parses without error but would admit nobody, so it
    // is rejected too.
    if (file.entries.empty()) {
        throw std::runtime_error("tokens file " + options.tokens_file +
                                 " lets nobody in: it holds no token's SHA-256");
    }
    return std::make_unique<TokensAuthenticator>(std::move(file.entries));
}

}  // namespace quelvio::service::auth
