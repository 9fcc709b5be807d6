/*
 * Checks the event-stream decoder and read_completion_chunk together, the way stream_chat uses
 * them. read_stream feeds a stream in slices cut at chosen offsets and passes each decoded event
 * to read_completion_chunk. It records pieces, errors, [DONE] marks and the last usage figure,
 * stopping on [DONE] or an error just as the backend's on_event does. The tests check that one
 * realistic stream reads the same however it is cut, and that the line and field rules hold case
 * by case. They also check that broken UTF-8 comes out as whole characters and that a stop from
 * the handler, or an over-long line, ends the feeding.
 */
#include "backend/openai/event_stream.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "common/utf8.hpp"

namespace quelvio::service::openai {
namespace {

using Kind = CompletionChunk::Kind;

// What a caller makes of a stream: the chunks it understood, in order.
struct Reading {
    // Text of each piece chunk, in arrival order.
    std::vector<std::string> pieces;
    std::vector<std::string> errors;
    // How many [DONE] events were seen; read_stream stops at the first one, so this is at most 1.
    int done = 0;
    std::optional<long long> completion_tokens;
    // True when feed returned false, whether from [DONE], an error or an overflow; finish is then
    // never called.
    bool stopped = false;
};

// Feeds `stream` cut at `cuts` (ascending byte offsets), then ends the body; stops at
// [DONE] or an error as the backend does.
Reading read_stream(const std::string& stream, const std::vector<std::size_t>& cuts) {
    Reading reading;
    EventStreamDecoder decoder;
    const auto on_event = [&](std::string_view event, std::string_view data) {
        auto chunk = read_completion_chunk(event, data);
        if (chunk.completion_tokens) reading.completion_tokens = chunk.completion_tokens;
        switch (chunk.kind) {
            case Kind::piece:
                reading.pieces.push_back(chunk.text);
                return true;
            case Kind::done:
                ++reading.done;
                return false;
            case Kind::error:
                reading.errors.push_back(chunk.text);
                return false;
            case Kind::nothing:
                return true;
        }
        return true;
    };
    std::size_t from = 0;
    // The stream's length is added as the last end, so the slice after the final cut is fed too;
    // with no cuts, the whole stream goes in one feed.
    std::vector<std::size_t> ends = cuts;
    ends.push_back(stream.size());
    for (const std::size_t end : ends) {
        // Each slice runs from the previous end to this one, so the cuts must ascend for the
        // lengths to stay non-negative.
        if (!decoder.feed(std::string_view(stream).substr(from, end - from), on_event)) {
            reading.stopped = true;
            return reading;
        }
        from = end;
    }
    // Reached only when every slice was accepted; finish hands over a final event that lacks its
    // blank line.
    decoder.finish(on_event);
    return reading;
}

// content is pasted into the JSON as it stands, so callers write any JSON escapes themselves, as
// the last delta in realistic_stream does.
std::string delta(const std::string& content) {
    return R"(data: {"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":")" +
           content + R"("},"finish_reason":null}]})" + "\n\n";
}

// Multi-byte characters, escapes, CRLF line ends, a keep-alive comment, a role-only first
// chunk, an id line, a usage chunk, and text after [DONE] that must never be read.
const std::vector<std::string> expected_pieces = {"Caf\xC3\xA9", " \xE2\x98\x95", " \xF0\x9F\x98\x80!",
                                                  "\n\"quoted\"", " na\xC3\xAFve"};
// The third to fifth chunks carry escapes that must decode to the bytes in expected_pieces; the
// usage chunk has an empty delta, so it yields no piece, only completion_tokens 9.
const std::string realistic_stream =
    ": connected\n\n"
    R"(data: {"choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})"
    "\n\n" +
    delta("Caf\xC3\xA9") + "id: 7\r\n" + delta(" \xE2\x98\x95") +
    R"(data:{"choices":[{"delta":{"content":" \ud83d\ude00!"}}]})"
    "\n\n"
    R"(data: {"choices":[{"delta":{"content":"\n\"quoted\""}}]})"
    "\r\n\r\n"
    ": keep-alive\n" +
    delta(" na\\u00efve") +
    R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"completion_tokens":9}})"
    "\n\n"
    "data: [DONE]\n\n" +
    delta("after the end");

TEST(EventStream, ARealisticStreamReadsTheSameWhereverTheNetworkCutsIt) {
    // Every single cut (inside each UTF-8 character and each "data:" among them),
    // byte-by-byte delivery, and random cuttings.
    std::vector<std::vector<std::size_t>> cuttings = {{}};
    for (std::size_t at = 1; at < realistic_stream.size(); ++at) cuttings.push_back({at});
    std::vector<std::size_t> every_byte;
    for (std::size_t at = 1; at < realistic_stream.size(); ++at) every_byte.push_back(at);
    cuttings.push_back(every_byte);
    // A fixed seed keeps the random cuttings the same on every run; each offset is cut with a
    // chance of about one in seven.
    std::mt19937 random(42);
    for (int round = 0; round < 300; ++round) {
        std::vector<std::size_t> cuts;
        for (std::size_t at = 1; at < realistic_stream.size(); ++at) {
            if (random() % 7 == 0) cuts.push_back(at);
        }
        cuttings.push_back(cuts);
    }
    for (const auto& cuts : cuttings) {
        const auto reading = read_stream(realistic_stream, cuts);
        ASSERT_EQ(reading.pieces, expected_pieces)
            << "cuts: " << cuts.size() << " first " << (cuts.empty() ? 0 : cuts[0]);
        ASSERT_EQ(reading.done, 1);
        ASSERT_TRUE(reading.stopped);  // [DONE] stops the reading: the delta after it is never seen
        ASSERT_EQ(reading.completion_tokens, 9);
        ASSERT_TRUE(reading.errors.empty());
    }
}

TEST(EventStream, LinesAndEventsFollowTheEventStreamRules) {
    const struct {
        const char* name;
        std::string stream;
        std::vector<std::string> pieces;
        std::vector<std::string> errors;
        int done;
    } cases[] = {
        {"no space after the colon",
         R"(data:{"choices":[{"delta":{"content":"x"}}]})"
         "\n\n",
         {"x"},
         {},
         0},
        {"data lines of one event are joined",
         "data: {\"choices\":[{\"delta\":\ndata: {\"content\":\"joined\"}}]}\n\n",
         {"joined"},
         {},
         0},
        {"an event without its blank line at the end of the body",
         R"(data: {"choices":[{"delta":{"content":"last"}}]})"
         "\n",
         {"last"},
         {},
         0},
        {"an unterminated last line may be cut short, so it is dropped",
         R"(data: {"choices":[{"delta":{"content":"cut"}}]})",
         {},
         {},
         0},
        {"not JSON, empty content, no choices, other fields",
         "data: hello\n\n"
         R"(data: {"choices":[{"delta":{"content":""}}]})"
         "\n\n"
         R"(data: {"choices":[]})"
         "\n\nretry: 100\nid: 1\n\n"
         R"(data: {"choices":[{"delta":{"content":null}}]})"
         "\n\n",
         {},
         {},
         0},
        {"event: error with a JSON message",
         delta("before") + "event: error\n"
                           R"(data: {"error":{"message":"model crashed"}})"
                           "\n\n",
         {"before"},
         {"model crashed"},
         0},
        {"the event name ends with its event", "event: error\n\n" + delta("fine"), {"fine"}, {}, 0},
        {"an error object in an ordinary chunk",
         R"(data: {"error":{"message":"out of memory","type":"server_error"}})"
         "\n\n",
         {},
         {"out of memory"},
         0},
        {"an error field line",
         R"(error: {"code":500,"message":"slot unavailable"})"
         "\n\n",
         {},
         {"slot unavailable"},
         0},
        {"[DONE] with spaces around", "data:  [DONE] \n\n", {}, {}, 1},
    };
    // Each case is fed whole, so these cases test the rules and not the cutting.
    for (const auto& c : cases) {
        const auto reading = read_stream(c.stream, {});
        EXPECT_EQ(reading.pieces, c.pieces) << c.name;
        EXPECT_EQ(reading.errors, c.errors) << c.name;
        EXPECT_EQ(reading.done, c.done) << c.name;
    }
}

TEST(EventStream, ContentWithBrokenUtf8ArrivesAsWholeCharacters) {
    // A server that passes a model's lone bytes through unchecked.
    const auto chunk =
        read_completion_chunk("message", "{\"choices\":[{\"delta\":{\"content\":\"a\xE2\x98 b\xF0\"}}]}");
    ASSERT_EQ(chunk.kind, Kind::piece);
    EXPECT_EQ(chunk.text, "a\xEF\xBF\xBD b\xEF\xBF\xBD");
    // Repairing the result again changes nothing, so the chunk text is already valid UTF-8.
    EXPECT_EQ(utf8::repair(chunk.text, utf8::Repair::each_sequence), chunk.text);
}

TEST(EventStream, AHandlerThatSaysStopStopsTheReadingAtOnce) {
    EventStreamDecoder decoder;
    int events = 0;
    // Returns true for the first event and false for the second.
    const auto stop_at_second = [&](std::string_view, std::string_view) { return ++events < 2; };
    // All three events arrive in one feed; the third is never handed over, so events stays at 2,
    // and a stop from the handler is not an overflow.
    EXPECT_FALSE(decoder.feed(delta("1") + delta("2") + delta("3"), stop_at_second));
    EXPECT_EQ(events, 2);
    EXPECT_FALSE(decoder.overflowed());
}

TEST(EventStream, AnEndlessLineIsRefusedInsteadOfBuffered) {
    // A decoder limited to 64 bytes per line.
    EventStreamDecoder decoder(64);
    const auto ignore = [](std::string_view, std::string_view) { return true; };
    // 6 + 50 = 56 unterminated bytes stay within the limit and are held.
    EXPECT_TRUE(decoder.feed("data: " + std::string(50, 'x'), ignore));
    // 20 more make 76, past 64, so feed refuses before any line end arrives.
    EXPECT_FALSE(decoder.feed(std::string(20, 'x'), ignore));
    EXPECT_TRUE(decoder.overflowed());

    EventStreamDecoder in_one_piece(64);
    // A 106-byte line is refused even when its line end arrives in the same feed.
    EXPECT_FALSE(in_one_piece.feed("data: " + std::string(100, 'x') + "\n\n", ignore));
    EXPECT_TRUE(in_one_piece.overflowed());
}

}  // namespace
}  // namespace quelvio::service::openai
