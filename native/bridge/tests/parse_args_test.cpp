#include <gtest/gtest.h>
#include <malloc.h>

#include <limits>
#include <string>
#include <vector>

#include "bridge/dispatcher.hpp"

using quelvio::ArgSpec;
using quelvio::ArgType;
using quelvio::parse_args;

namespace {

const std::vector<ArgSpec> kTranscribe = {{"samples", ArgType::float_array}};
const std::vector<ArgSpec> kSynthesize = {{"text", ArgType::string}, {"sid", ArgType::int32}};

}  // namespace

TEST(ParseArgs, ReadsGoodArguments) {
    {
        auto parsed = parse_args("transcribe", kTranscribe, R"({"samples":[0, -1, 1, 0.5, -0.25, 1e-3, 3]})");
        ASSERT_TRUE(parsed.ok) << parsed.error;
        EXPECT_EQ(parsed.args.floats("samples"), (std::vector<float>{0, -1, 1, 0.5f, -0.25f, 1e-3f, 3}));
    }
    {
        auto parsed = parse_args("transcribe", kTranscribe, R"({"samples":[]})");
        ASSERT_TRUE(parsed.ok) << parsed.error;  // an empty recording reaches the command
        EXPECT_TRUE(parsed.args.floats("samples").empty());
    }
    {
        // Key order, extra keys and whitespace do not matter; escapes in text are decoded.
        auto parsed =
            parse_args("synthesize", kSynthesize,
                       " {\"sid\": 3, \"extra\": {\"x\": [1]}, \"text\": \"Hi \\\"there\\\" \\u00e9\\n\"} ");
        ASSERT_TRUE(parsed.ok) << parsed.error;
        EXPECT_EQ(parsed.args.text("text"), "Hi \"there\" \xc3\xa9\n");
        EXPECT_EQ(parsed.args.int32("sid"), 3);
    }
    {
        auto parsed = parse_args("prepare_stt", {}, "{}");
        EXPECT_TRUE(parsed.ok) << parsed.error;
    }
}

TEST(ParseArgs, JsonArgumentsArriveAsTheirJsonTextOfAnyKind) {
    const std::vector<ArgSpec> specs = {{"ops", ArgType::json}};
    const struct {
        const char* json;
        const char* text;
    } cases[] = {
        {R"({"ops": [ {"key": "k", "value": "a \"b\" \u00e9"} , {"remove": true} ]})",
         R"([{"key":"k","value":"a \"b\" é"},{"remove":true}])"},
        {R"({"ops": {"a": null}})", R"({"a":null})"},
        {R"({"ops": "text"})", R"("text")"},
        {R"({"ops": 2.5})", "2.5"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_args("store_write", specs, c.json);
        ASSERT_TRUE(parsed.ok) << parsed.error;
        EXPECT_EQ(parsed.args.json("ops"), c.text) << c.json;
    }
    EXPECT_EQ(parse_args("store_write", specs, "{}").error,
              "invalid args `ops` for command `store_write`: the argument is missing");
}

TEST(ParseArgs, Int32AcceptsWholeNumbersInRangeWhateverTheirForm) {
    // JSON, like the page's numbers, has one number type: 3.0 and 3e0 are the number 3,
    // so they are read as 3; only a fractional value is refused.
    const struct {
        const char* sid;
        std::int32_t value;
    } good[] = {
        {"0", 0},
        {"-0", 0},
        {"-0.0", 0},
        {"3.0", 3},
        {"3e0", 3},
        {"1E2", 100},
        {"2147483647", std::numeric_limits<std::int32_t>::max()},
        {"-2147483648", std::numeric_limits<std::int32_t>::min()},
        {"2147483647.0", std::numeric_limits<std::int32_t>::max()},
    };
    for (const auto& c : good) {
        SCOPED_TRACE(c.sid);
        auto parsed =
            parse_args("synthesize", kSynthesize, std::string(R"({"text":"a","sid":)") + c.sid + "}");
        ASSERT_TRUE(parsed.ok) << parsed.error;
        EXPECT_EQ(parsed.args.int32("sid"), c.value);
    }
}

TEST(ParseArgs, RejectsBadArgumentsNamingTheArgumentAndTheCommand) {
    const struct {
        const char* command;
        const std::vector<ArgSpec>* specs;
        const char* json;
        const char* error;
    } cases[] = {
        // samples
        {"transcribe", &kTranscribe, "{}",
         "invalid args `samples` for command `transcribe`: the argument is missing"},
        {"transcribe", &kTranscribe, R"({"Samples":[1]})",
         "invalid args `samples` for command `transcribe`: the argument is missing"},
        {"transcribe", &kTranscribe, R"({"samples":null})",
         "invalid args `samples` for command `transcribe`: expected an array of numbers"},
        {"transcribe", &kTranscribe, R"({"samples":"0.1,0.2"})",
         "invalid args `samples` for command `transcribe`: expected an array of numbers"},
        {"transcribe", &kTranscribe, R"({"samples":[0.1,"0.2"]})",
         "invalid args `samples` for command `transcribe`: expected an array of numbers"},
        {"transcribe", &kTranscribe, R"({"samples":[0.1,null]})",
         "invalid args `samples` for command `transcribe`: expected an array of numbers"},
        {"transcribe", &kTranscribe, R"({"samples":[[0.1]]})",
         "invalid args `samples` for command `transcribe`: expected an array of numbers"},
        {"transcribe", &kTranscribe, R"({"samples":{"0":0.1}})",
         "invalid args `samples` for command `transcribe`: expected an array of numbers"},
        {"transcribe", &kTranscribe, R"({"samples":[true]})",
         "invalid args `samples` for command `transcribe`: expected an array of numbers"},
        // text
        {"synthesize", &kSynthesize, R"({"sid":1})",
         "invalid args `text` for command `synthesize`: the argument is missing"},
        {"synthesize", &kSynthesize, R"({"text":5,"sid":1})",
         "invalid args `text` for command `synthesize`: expected a string"},
        {"synthesize", &kSynthesize, R"({"text":null,"sid":1})",
         "invalid args `text` for command `synthesize`: expected a string"},
        {"synthesize", &kSynthesize, R"({"text":["a"],"sid":1})",
         "invalid args `text` for command `synthesize`: expected a string"},
        // sid
        {"synthesize", &kSynthesize, R"({"text":"a"})",
         "invalid args `sid` for command `synthesize`: the argument is missing"},
        {"synthesize", &kSynthesize, R"({"text":"a","sid":1.5})",
         "invalid args `sid` for command `synthesize`: expected a 32-bit integer"},
        {"synthesize", &kSynthesize, R"({"text":"a","sid":-0.5})",
         "invalid args `sid` for command `synthesize`: expected a 32-bit integer"},
        {"synthesize", &kSynthesize, R"({"text":"a","sid":"3"})",
         "invalid args `sid` for command `synthesize`: expected a 32-bit integer"},
        {"synthesize", &kSynthesize, R"({"text":"a","sid":2147483648})",
         "invalid args `sid` for command `synthesize`: expected a 32-bit integer"},
        {"synthesize", &kSynthesize, R"({"text":"a","sid":-2147483649})",
         "invalid args `sid` for command `synthesize`: expected a 32-bit integer"},
        {"synthesize", &kSynthesize, R"({"text":"a","sid":18446744073709551615})",
         "invalid args `sid` for command `synthesize`: expected a 32-bit integer"},
        {"synthesize", &kSynthesize, R"({"text":"a","sid":1e10})",
         "invalid args `sid` for command `synthesize`: expected a 32-bit integer"},
        {"synthesize", &kSynthesize, R"({"text":"a","sid":2147483647.5})",
         "invalid args `sid` for command `synthesize`: expected a 32-bit integer"},
        {"synthesize", &kSynthesize, R"({"text":"a","sid":true})",
         "invalid args `sid` for command `synthesize`: expected a 32-bit integer"},
        {"synthesize", &kSynthesize, R"({"text":"a","sid":null})",
         "invalid args `sid` for command `synthesize`: expected a 32-bit integer"},
        // Arguments are read in the command's order: the first bad one is named.
        {"synthesize", &kSynthesize, R"({"text":1,"sid":"x"})",
         "invalid args `text` for command `synthesize`: expected a string"},
        {"synthesize", &kSynthesize, R"({"sid":"x"})",
         "invalid args `text` for command `synthesize`: the argument is missing"},
        // Not a JSON object at all.
        {"transcribe", &kTranscribe, "", "invalid args for command `transcribe`: expected a JSON object"},
        {"transcribe", &kTranscribe, "[]", "invalid args for command `transcribe`: expected a JSON object"},
        {"transcribe", &kTranscribe, "null", "invalid args for command `transcribe`: expected a JSON object"},
        {"transcribe", &kTranscribe, R"("samples")",
         "invalid args for command `transcribe`: expected a JSON object"},
        {"transcribe", &kTranscribe, R"({"samples":[1,2])",
         "invalid args for command `transcribe`: expected a JSON object"},
        {"transcribe", &kTranscribe, R"({"samples":[1,2]} {})",
         "invalid args for command `transcribe`: expected a JSON object"},
        {"transcribe", &kTranscribe, R"({"samples":[NaN]})",
         "invalid args for command `transcribe`: expected a JSON object"},
        {"prepare_stt", &kTranscribe, "{\"samples\":[1],\"x\":\"\xff\"}",
         "invalid args for command `prepare_stt`: expected a JSON object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto parsed = parse_args(c.command, *c.specs, c.json);
        EXPECT_FALSE(parsed.ok);
        EXPECT_EQ(parsed.error, c.error);
    }
}

TEST(ParseArgs, FloatArrayKeepsSingleFloatValuesExactly) {
    // Values the page writes from a Float32Array come back as the same floats.
    const std::vector<float> values = {0.1f, -0.99999994f, 1.17549435e-38f, 3.4028235e38f, 1e-45f, -0.0f};
    const char* json = R"({"samples":[0.1,-0.99999994,1.1754944e-38,3.4028235e+38,1e-45,-0]})";
    auto parsed = parse_args("transcribe", kTranscribe, json);
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(parsed.args.floats("samples"), values);
}

TEST(ParseArgs, ReadingAnUndeclaredArgumentIsAProgrammingFault) {
    auto parsed = parse_args("synthesize", kSynthesize, R"({"text":"a","sid":1})");
    ASSERT_TRUE(parsed.ok);
    EXPECT_THROW(parsed.args.floats("samples"), std::logic_error);
    EXPECT_THROW(parsed.args.int32("text"), std::logic_error);
}

TEST(ParseArgs, AnOptionalArgumentMayBeLeftOutButNotGivenWrong) {
    const std::vector<ArgSpec> specs = {{"sid", ArgType::int32, /*optional=*/true}};
    auto absent = parse_args("download_models", specs, "{}");
    ASSERT_TRUE(absent.ok) << absent.error;
    EXPECT_FALSE(absent.args.has("sid"));
    EXPECT_THROW(absent.args.int32("sid"), std::logic_error);

    auto given = parse_args("download_models", specs, R"({"sid":4})");
    ASSERT_TRUE(given.ok) << given.error;
    EXPECT_TRUE(given.args.has("sid"));
    EXPECT_EQ(given.args.int32("sid"), 4);

    auto wrong = parse_args("download_models", specs, R"({"sid":"4"})");
    EXPECT_FALSE(wrong.ok);
    EXPECT_NE(wrong.error.find("`sid`"), std::string::npos) << wrong.error;
}

// What this thread's allocations hold right now, in bytes (small and large blocks).
static std::size_t bytes_in_use() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

TEST(ParseArgs, ALargeMessageLeavesNoBuffersBehind) {
    // 30 s of 16 kHz audio as the page sends it: about 4 MB of text.
    std::string text = "{\"samples\":[";
    for (int i = 0; i < 480'000; ++i) text += (i ? ",-0.123456" : "-0.123456");
    text += "]}";
    parse_args("transcribe", kTranscribe, R"({"samples":[1]})");  // the thread's parser exists
    const std::size_t before = bytes_in_use();

    for (int round = 0; round < 3; ++round) {
        auto parsed = parse_args("transcribe", kTranscribe, text);
        ASSERT_TRUE(parsed.ok) << parsed.error;
        ASSERT_EQ(parsed.args.floats("samples").size(), 480'000u);
    }
    // The parser's buffers are several times the text; none of that may stay.
    EXPECT_LT(bytes_in_use(), before + 256 * 1024) << "before: " << before;

    // Small calls still work, on the same thread's parser.
    auto small = parse_args("transcribe", kTranscribe, R"({"samples":[0.5]})");
    ASSERT_TRUE(small.ok);
    EXPECT_EQ(small.args.floats("samples"), std::vector<float>{0.5f});
}
