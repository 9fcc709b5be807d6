#include "bridge/json_text.hpp"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

using quelvio::Reply;
namespace json = quelvio::json;

namespace {

// Reads a JSON text the way the page does: full validation, numbers as doubles.
simdjson::dom::element parse(simdjson::dom::parser& parser, const std::string& text) {
    simdjson::dom::element element;
    const auto error = parser.parse(text).get(element);
    EXPECT_EQ(error, simdjson::SUCCESS) << text.substr(0, 200);
    return element;
}

}  // namespace

TEST(JsonFloatArray, EveryFiniteFloatReadsBackAsItself) {
    std::vector<float> values = {0.0f,
                                 -0.0f,
                                 0.1f,
                                 -0.25f,
                                 1.0f,
                                 -1.0f,
                                 1.0f / 3.0f,
                                 0.99999994f,
                                 std::numeric_limits<float>::min(),
                                 std::numeric_limits<float>::denorm_min(),
                                 -std::numeric_limits<float>::denorm_min(),
                                 std::numeric_limits<float>::max(),
                                 std::numeric_limits<float>::lowest(),
                                 16777216.0f,
                                 16777217.0f,
                                 1e-7f,
                                 123456.789f};
    std::mt19937 random(1234);
    std::uniform_real_distribution<float> audio(-1.0f, 1.0f);
    for (int i = 0; i < 20000; ++i) values.push_back(audio(random));
    for (int i = 0; i < 20000; ++i) {
        const float any = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
        if (std::isfinite(any)) values.push_back(any);
    }

    const std::string text = json::float_array(values);
    simdjson::dom::parser parser;
    simdjson::dom::array array;
    ASSERT_EQ(parse(parser, text).get_array().get(array), simdjson::SUCCESS);
    std::size_t i = 0;
    for (simdjson::dom::element item : array) {
        ASSERT_LT(i, values.size());
        double read = 0;
        ASSERT_EQ(item.get_double().get(read), simdjson::SUCCESS);
        const float back = static_cast<float>(read);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(back) & 0x7fffffffu,
                  std::bit_cast<std::uint32_t>(values[i]) & 0x7fffffffu)
            << i << ": " << values[i];
        ++i;
    }
    EXPECT_EQ(i, values.size());
}

TEST(JsonFloatArray, WritesShortestDigitsAndNullForWhatJsonCannotHold) {
    const struct {
        std::vector<float> values;
        const char* text;
    } cases[] = {
        {{}, "[]"},
        {{0.1f, -0.25f, 1.0f, 0.0f}, "[0.1,-0.25,1,0]"},
        {{0.3f, 1e-45f, 3.4028235e38f}, "[0.3,1e-45,3.4028235e+38]"},
        {{std::nanf(""), std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
          2.0f},
         "[null,null,null,2]"},
        {{-1.1754944e-38f}, "[-1.1754944e-38]"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::float_array(c.values), c.text);
}

TEST(JsonQuote, EscapesWhatJsonRequiresAndKeepsUnicode) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"say \"hi\" \\ now", R"("say \"hi\" \\ now")"},
        {"line\nfeed\r\ttab\b\f", R"("line\nfeed\r\ttab\b\f")"},
        {std::string("nul\0one\x01unit\x1f", 13), R"("nul\u0000one\u0001unit\u001f")"},
        {"\x7f/slash", "\"\x7f/slash\""},
        {"Grüße — ¡hola! 日本語 😀", "\"Grüße — ¡hola! 日本語 😀\""},
        {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
    };
    simdjson::dom::parser parser;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        const std::string quoted = json::quote(c.in);
        EXPECT_EQ(quoted, c.out);
        std::string_view back;
        ASSERT_EQ(parse(parser, quoted).get_string().get(back), simdjson::SUCCESS);
        EXPECT_EQ(back, c.in);
    }
}

TEST(JsonQuote, ReplacesBytesThatAreNotUtf8SoTheResultStaysValid) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"\xff", R"("\ufffd")"},
        {"ok\xc3", R"("ok\ufffd")"},                            // cut short
        {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong '/'
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // a surrogate
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
        {"\x80\xc3\xa9", R"("\ufffdé")"},                       // stray continuation, then a good 'é'
    };
    simdjson::dom::parser parser;
    for (const auto& c : cases) {
        const std::string quoted = json::quote(c.in);
        EXPECT_EQ(quoted, c.out);
        parse(parser, quoted);
    }
}

TEST(JsonEnvelope, WrapsResultsAndErrorsForThePage) {
    EXPECT_EQ(json::envelope(Reply::null()), R"({"ok":null})");
    EXPECT_EQ(json::envelope(Reply::ok(json::quote("hello"))), R"({"ok":"hello"})");
    EXPECT_EQ(json::envelope(Reply::ok(R"({"samples":[0.5],"sample_rate":24000})")),
              R"({"ok":{"samples":[0.5],"sample_rate":24000}})");
    EXPECT_EQ(quelvio::envelope(Reply::error("download already in progress")),
              R"({"error":"download already in progress"})");

    const std::string error = json::envelope(Reply::error("command not found: a\"b\n\xff"));
    simdjson::dom::parser parser;
    std::string_view text;
    ASSERT_EQ(parse(parser, error)["error"].get_string().get(text), simdjson::SUCCESS);
    EXPECT_EQ(text, "command not found: a\"b\n\xef\xbf\xbd");
}
