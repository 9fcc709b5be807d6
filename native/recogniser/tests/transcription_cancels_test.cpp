#include "recogniser/transcription_cancels.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quelvio {
namespace {

using Running = TranscriptionCancels::Running;

TEST(TranscriptionCancelsTest, ACancelReachesItsTranscriptionRunningOrYetToStart) {
    TranscriptionCancels cancels;

    // Running: only the one with that id.
    {
        Running a(cancels, "a"), b(cancels, "b");
        cancels.cancel("a");
        EXPECT_TRUE(a.cancelled());
        EXPECT_FALSE(b.cancelled());
    }

    // Yet to start: the call with that id is cancelled from its start, and the cancel is
    // used up by it.
    cancels.cancel("c");
    {
        Running c(cancels, "c");
        EXPECT_TRUE(c.cancelled());
    }
    Running again(cancels, "c");
    EXPECT_FALSE(again.cancelled());

    // A finished call is no longer reached: its cancel is kept as one yet to start.
    { Running d(cancels, "d"); }
    cancels.cancel("d");
    Running other(cancels, "e");
    EXPECT_FALSE(other.cancelled());
}

TEST(TranscriptionCancelsTest, CancelsOfIdsThatNeverComeAreBounded) {
    TranscriptionCancels cancels;
    const int sent = 1000;
    for (int i = 0; i < sent; ++i) cancels.cancel("never-" + std::to_string(i));

    // The latest are remembered, the oldest forgotten.
    const int kept = static_cast<int>(TranscriptionCancels::remembered_early);
    for (int i : {sent - 1, sent - kept}) {
        Running late(cancels, "never-" + std::to_string(i));
        EXPECT_TRUE(late.cancelled()) << i;
    }
    for (int i : {0, sent - kept - 1}) {
        Running early(cancels, "never-" + std::to_string(i));
        EXPECT_FALSE(early.cancelled()) << i;
    }
}

}  // namespace
}  // namespace quelvio
