#include "auth/tokens_file.hpp"

#include <gtest/gtest.h>

#include "auth/crypto.hpp"

namespace quelvio::service::auth {
namespace {

// printf %s abc | sha256sum
constexpr std::string_view abc_line = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(TokensFile, ReadsDigestsAndNamesAndSkipsCommentsAndBlanks) {
    std::string text =
        "# class of 2025\n"
        "\n" +
        std::string(abc_line) + "  alice laptop\r\n" + "   \t\n" + token_file_line("second") + "\n" + "  " +
        token_file_line("third") + "  -";  // sha256sum's own output, last line unended
    TokensFile file = parse_tokens_file(text);
    ASSERT_EQ(file.error, "");
    ASSERT_EQ(file.entries.size(), 3u);
    EXPECT_EQ(file.entries[0].digest, sha256("abc"));
    EXPECT_EQ(file.entries[0].name, "alice laptop");
    EXPECT_EQ(file.entries[1].digest, sha256("second"));
    EXPECT_EQ(file.entries[1].name, "");
    EXPECT_EQ(file.entries[2].digest, sha256("third"));
    EXPECT_EQ(file.entries[2].name, "-");
}

TEST(TokensFile, LineForATokenIsItsSha256Hex) { EXPECT_EQ(token_file_line("abc"), abc_line); }

TEST(TokensFile, AMalformedLineIsAnErrorNamingIt) {
    std::string upper(abc_line);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (std::string bad : {
             upper,                                  // sha256sum never writes upper case
             std::string(abc_line.substr(0, 63)),    // a digit short
             std::string(abc_line) + "0",            // a digit over
             std::string(abc_line) + "#note",        // a name needs whitespace before it
             "g" + std::string(abc_line.substr(1)),  // not hex
             std::string("my-secret-token"),         // the token itself, not its digest
         }) {
        TokensFile file = parse_tokens_file("# ok\n" + token_file_line("x") + "\n" + bad + "\n");
        EXPECT_TRUE(file.entries.empty()) << bad;
        EXPECT_TRUE(file.error.starts_with("line 3: ")) << bad << " → " << file.error;
    }
}

}  // namespace
}  // namespace quelvio::service::auth
