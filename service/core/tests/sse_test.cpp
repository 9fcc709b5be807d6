/*
 * Tests the exact bytes of each stream frame, that a bad byte in a piece still gives parseable
 * JSON, and the status and code for each generation failure.
 */
#include "core/sse.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quelvio::service {
namespace {

TEST(Sse, EventsAreSingleDataLinesFollowedByABlankLine) {
    // The quotes, newline and backslash in the piece come out JSON-escaped, which keeps the frame
    // on one data line.
    EXPECT_EQ(sse_delta("Hi \"there\"\nand\\more"),
              "data: {\"delta\":\"Hi \\\"there\\\"\\nand\\\\more\"}\n\n");
    EXPECT_EQ(sse_done(), "data: [DONE]\n\n");
    EXPECT_EQ(
        sse_error("upstream", "the model server answered 500"),
        "event: error\ndata: {\"error\":\"upstream\",\"reason\":\"the model server answered 500\"}\n\n");
    // Only the leading colon is checked; it is what makes the line a comment that clients skip.
    EXPECT_EQ(sse_heartbeat().front(), ':');
}

TEST(Sse, APieceThatIsNotUtf8StillGivesJson) {
    const std::string event = sse_delta("caf\xC3");
    ASSERT_TRUE(event.starts_with("data: ") && event.ends_with("\n\n"));
    // Offset 6 skips "data: ", and the length leaves out the two closing newlines as well, so only
    // the JSON remains.
    const auto value = nlohmann::json::parse(event.substr(6, event.size() - 8));
    EXPECT_EQ(value["delta"], "caf\xEF\xBF\xBD");
}

TEST(GenerationFailure, MapsEachCodeToAStatus) {
    using Code = GenerationError::Code;
    struct Case {
        Code code;
        int status;
        const char* error;
    };
    const Case cases[] = {
        {Code::unavailable, 503, "unavailable"}, {Code::upstream, 502, "upstream"},
        {Code::timeout, 504, "timeout"},         {Code::context_overflow, 413, "context_overflow"},
        {Code::internal, 500, "internal"},       {Code::cancelled, 503, "unavailable"},
    };
    for (const auto& c : cases) {
        // A non-empty message becomes the reason; with an empty one, a fixed fallback must still
        // be given.
        const auto failure = generation_failure({c.code, "why"});
        EXPECT_EQ(failure.status, c.status) << c.error;
        EXPECT_EQ(failure.code, c.error);
        EXPECT_EQ(failure.reason, "why");
        EXPECT_FALSE(generation_failure({c.code, ""}).reason.empty()) << c.error;
    }
}

}  // namespace
}  // namespace quelvio::service
