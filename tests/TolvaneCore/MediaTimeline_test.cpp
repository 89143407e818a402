#include "TolvaneCore/Recording/MediaTimeline.hpp"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

TEST(MediaTimeline, ANewTimelineIsClosedAndAudioNeverOpensIt) {
    MediaTimeline t;
    EXPECT_EQ(t.durationNs(123'456), 0);
    EXPECT_EQ(t.endAdjustedNs(123'456), std::nullopt);
    EXPECT_EQ(t.audio(100), std::nullopt);
    EXPECT_EQ(t.gameAudio(100), std::nullopt);
    EXPECT_EQ(t, MediaTimeline());
    EXPECT_EQ(t.video(500), 500);
    EXPECT_EQ(t.sessionStartNs(), 500);
    EXPECT_EQ(t.video(500), std::nullopt);  // equal time refused
    EXPECT_EQ(t.video(600), 600);
    EXPECT_EQ(t.audio(400), std::nullopt);  // before the first frame
    EXPECT_EQ(t.audio(550), 550);
    EXPECT_EQ(t.audio(550), std::nullopt);
    EXPECT_EQ(t.gameAudio(550), 550);  // each track has its own last time
}

TEST(MediaTimeline, PausesAreCutOutAndTheirWindowRefusesSamples) {
    MediaTimeline t;
    ASSERT_EQ(t.video(0), 0);
    EXPECT_TRUE(t.pause(1'000));
    EXPECT_FALSE(t.pause(2'000));             // the first pause's start stays
    EXPECT_EQ(t.video(1'500), std::nullopt);  // while paused
    EXPECT_EQ(t.audio(1'500), std::nullopt);
    EXPECT_EQ(t.durationNs(9'999), 1'000);  // frozen at the pause start
    EXPECT_TRUE(t.resume(4'000));
    EXPECT_FALSE(t.resume(5'000));
    EXPECT_EQ(t.offsetNs(), 3'000);
    EXPECT_EQ(t.video(3'999), std::nullopt);  // inside the window
    EXPECT_EQ(t.video(4'000), 1'000);
    EXPECT_EQ(t.audio(3'500), std::nullopt);
    EXPECT_EQ(t.audio(500), std::nullopt);  // audio before the window's end is refused
    EXPECT_EQ(t.audio(4'100), 1'100);
    // Captured before the pause, offered after it: shifted, then not later than the last frame.
    EXPECT_EQ(t.video(900), std::nullopt);
    EXPECT_EQ(t.durationNs(5'000), 2'000);
}

TEST(MediaTimeline, PausesBeforeTheFirstFrameAndBackwardsResumes) {
    MediaTimeline t;
    EXPECT_TRUE(t.pause(100));
    EXPECT_TRUE(t.resume(300));
    EXPECT_EQ(t.offsetNs(), 0);
    EXPECT_EQ(t.video(200), std::nullopt);  // inside the recorded window
    EXPECT_EQ(t.video(300), 300);           // the window end itself is accepted

    MediaTimeline b;
    ASSERT_EQ(b.video(0), 0);
    EXPECT_TRUE(b.pause(1'000));
    EXPECT_TRUE(b.resume(800));  // before the pause time: nothing added, empty window
    EXPECT_EQ(b.offsetNs(), 0);
    EXPECT_EQ(b.video(1'000), 1'000);
    EXPECT_EQ(b.audio(999), std::nullopt);
    EXPECT_EQ(b.audio(1'000), 1'000);
}

TEST(MediaTimeline, DurationNeverFallsBelowTheLastWrittenSample) {
    MediaTimeline t;
    ASSERT_EQ(t.video(1'000), 1'000);
    ASSERT_EQ(t.gameAudio(5'000), 5'000);
    EXPECT_EQ(t.durationNs(2'000), 4'000);
    EXPECT_EQ(t.endAdjustedNs(2'000), 5'000);
    EXPECT_EQ(t.durationNs(0), 4'000);
    MediaTimeline u = t;
    EXPECT_EQ(u, t);
    ASSERT_EQ(u.video(6'000), 6'000);
    EXPECT_NE(u, t);
}

}  // namespace
}  // namespace tolvane
