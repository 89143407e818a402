/*
 * Checks the reasons a recording stops: their wire strings and classes, the reassignment of stream
 * errors to missing permissions, and the rules that raise a reason. AutoStop holds the first
 * reason raised, while StopPolicy derives one from numeric thresholds.
 */
#include "TolvaneMacCore/Recording/StopReason.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

#include "TolvaneMacCore/Recording/StopPolicy.hpp"

namespace tolvane {
namespace {

TEST(StopReason, WireStringsAndClassifications) {
    struct Row {
        StopReason reason;
        const char* wire;
        bool completion;
        bool keepsGame;
    };
    // The wire string can't be derived from the enumerator: timeLimit travels as "grace_expired".
    // Both reasons that keep the game, pause_timeout and max_size, also count as completions.
    const std::vector<Row> rows = {
        {StopReason::userStop, "user_stop", true, false},
        {StopReason::timeLimit, "grace_expired", true, false},
        {StopReason::pauseTimeout, "pause_timeout", true, true},
        {StopReason::permissionRevoked, "capture_revoked", false, false},
        {StopReason::writerError, "writer_error", false, false},
        {StopReason::processInterrupted, "process_interrupted", false, false},
        {StopReason::maxSize, "max_size", true, true},
        {StopReason::storageLow, "storage_low", false, false},
        {StopReason::streamError, "stream_error", false, false},
        {StopReason::appExited, "app_exited", false, false},
        {StopReason::formatChanged, "format_changed", false, false},
    };
    // Together with the count of distinct reasons after the loop, this makes a newly added reason
    // fail the test until it has a row of its own.
    ASSERT_EQ(rows.size(), stop_reason::allCases.size());
    std::unordered_set<StopReason> seen;
    for (const auto& r : rows) {
        EXPECT_EQ(stop_reason::rawValue(r.reason), r.wire);
        EXPECT_EQ(stop_reason::fromRawValue(r.wire), r.reason);
        EXPECT_EQ(stop_reason::isCompletion(r.reason), r.completion) << r.wire;
        EXPECT_EQ(stop_reason::keepsGameForContinuation(r.reason), r.keepsGame) << r.wire;
        EXPECT_EQ(stop_reason::terminalState(r.reason), r.completion ? "completed" : "interrupted");
        seen.insert(r.reason);
    }
    EXPECT_EQ(seen.size(), rows.size());
    for (const char* other : {"time_complete", "", "USER_STOP", " user_stop"}) {
        EXPECT_EQ(stop_reason::fromRawValue(other), std::nullopt) << other;
    }
}

TEST(StopReason, StreamErrorsAreAttributedToMissingPermissions) {
    using M = MicrophoneState;
    for (const auto m : {M::denied, M::notDetermined, M::restricted}) {
        EXPECT_EQ(stop_reason::attributed(StopReason::streamError, {true, m}),
                  StopReason::permissionRevoked);
    }
    // One missing permission is enough: the microphone is authorized here, but the first flag is
    // false.
    EXPECT_EQ(stop_reason::attributed(StopReason::streamError, {false, M::authorized}),
              StopReason::permissionRevoked);
    EXPECT_EQ(stop_reason::attributed(StopReason::streamError, {true, M::authorized}),
              StopReason::streamError);
    // Both permissions are missing, yet appExited stays as it is.
    EXPECT_EQ(stop_reason::attributed(StopReason::appExited, {false, M::denied}),
              StopReason::appExited);
}

TEST(AutoStop, FirstReasonWins) {
    AutoStop a;
    EXPECT_EQ(a, AutoStop{});
    EXPECT_TRUE(a.raise(StopReason::maxSize));
    EXPECT_FALSE(a.raise(StopReason::storageLow));
    EXPECT_EQ(a.reason, StopReason::maxSize);
    // When the first argument is false the answer is appExited whatever the second says, so that
    // check comes first.
    EXPECT_EQ(AutoStop::decide(false, true), StopReason::appExited);
    EXPECT_EQ(AutoStop::decide(false, false), StopReason::appExited);
    EXPECT_EQ(AutoStop::decide(true, true), StopReason::streamError);
    EXPECT_EQ(AutoStop::decide(true, false), std::nullopt);
}

TEST(StopPolicy, Thresholds) {
    EXPECT_EQ(StopPolicy::decide(1'799'999'999, std::nullopt), std::nullopt);
    // The size limit is inclusive, and it wins over storage: the second argument, 0, is also below
    // the 200'000'000 mark that gives storageLow.
    EXPECT_EQ(StopPolicy::decide(1'800'000'000, 0), StopReason::maxSize);
    EXPECT_EQ(StopPolicy::decide(0, 199'999'999), StopReason::storageLow);
    EXPECT_EQ(StopPolicy::decide(0, 200'000'000), std::nullopt);
    // Starting takes 500'000'000, well above the 200'000'000 at which a running recording stops,
    // so a new one doesn't end at once for lack of space.
    EXPECT_FALSE(StopPolicy::canStart(499'999'999));
    EXPECT_TRUE(StopPolicy::canStart(500'000'000));
}

}  // namespace
}  // namespace tolvane
