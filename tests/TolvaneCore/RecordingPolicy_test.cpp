/*
 * Fixes the arithmetic and edge cases of the recording rules: display text, encoded frame size,
 * end states, pause accounting and the delay of an alert. RecordingPolicy and MinimumAlertPolicy
 * are exercised as static functions of their arguments, while PauseLedger carries state from call
 * to call, so the order of its steps matters. The ledger takes the current time as an argument and
 * answers nullopt, or refuses the change, when that time contradicts what it holds. It must also
 * survive a round trip through JSON.
 */
#include "TolvaneCore/Base/RecordingPolicy.hpp"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

TEST(RecordingPolicy, FormatDuration) {
    // Partial seconds are cut, not rounded, so 59,999 ms shows 0:59. The hours field appears from
    // 3,600,000 ms on and is not limited to two digits. INT64_MIN is included because negating it
    // would overflow.
    const std::vector<std::pair<std::int64_t, std::string>> rows = {
        {-1, "0:00"},
        {0, "0:00"},
        {999, "0:00"},
        {59'999, "0:59"},
        {61'000, "1:01"},
        {599'999, "9:59"},
        {3'599'999, "59:59"},
        {3'600'000, "1:00:00"},
        {37'230'000, "10:20:30"},
        {360'000'000, "100:00:00"},
        {INT64_MIN, "0:00"},
    };
    for (const auto& [ms, text] : rows) EXPECT_EQ(RecordingPolicy::formatDuration(ms), text) << ms;
}

TEST(RecordingPolicy, EncodedSize) {
    struct Row {
        int w, h, ew, eh;
    };
    // The longer side is limited to 1920, the other is scaled with it, and both are cut to even
    // numbers of at least 2. For 3024x1964 the height is 1964 * 1920 / 3024 = 1246.9, giving 1246;
    // for 1921x1080 it is 1079.4, giving 1078. A size within the limit is only made even, as
    // 1919x1081 shows.
    const std::vector<Row> rows = {
        {2560, 1440, 1920, 1080},
        {1440, 2560, 1080, 1920},
        {3024, 1964, 1920, 1246},
        {1921, 1080, 1920, 1078},
        {1919, 1081, 1918, 1080},
        {1, 1, 2, 2},
        {0, 0, 2, 2},
        {5000, 3, 1920, 2},
        {-5, 3000, 2, 1920},
        {1920, 1081, 1920, 1080},
        {1921, 1921, 1920, 1920},
        {3, 1921, 2, 1920},
        {1920, 0, 1920, 2},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(RecordingPolicy::encodedSize(r.w, r.h), (RecordingPolicy::Size{r.ew, r.eh}))
            << r.w << "x" << r.h;
    }
}

TEST(RecordingPolicy, SmallRules) {
    for (const auto& [ms, minutes] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {-5, 0}, {0, 0}, {1, 1}, {60'000, 1}, {60'001, 2}}) {
        // Minutes round up, so a single millisecond left still counts as 1 and 60,001 ms as 2;
        // negative time counts as 0.
        EXPECT_EQ(RecordingPolicy::remainingMinutes(ms), minutes) << ms;
    }
    // A false second argument gives "error" whatever the first says; the first only separates
    // "completed" from "interrupted".
    EXPECT_EQ(RecordingPolicy::terminalState(true, false), "error");
    EXPECT_EQ(RecordingPolicy::terminalState(false, false), "error");
    EXPECT_EQ(RecordingPolicy::terminalState(true, true), "completed");
    EXPECT_EQ(RecordingPolicy::terminalState(false, true), "interrupted");
    EXPECT_EQ(RecordingPolicy::uploadTerminalReasons(),
              (std::set<std::string>{"user_stop", "projection_revoked", "max_size", "pause_timeout",
                                     "task_removed"}));
    EXPECT_EQ(RecordingPolicy::iosTerminalReasons().size(), 6u);
    EXPECT_TRUE(RecordingPolicy::iosTerminalReasons().count("writer_error"));
}

TEST(PauseLedger, PauseAndResumeBookkeeping) {
    PauseLedger l(1'000);
    // A pause before the start at 1,000 is refused, and so is a second pause while one is open;
    // neither changes pauseCount.
    EXPECT_FALSE(l.pause(500));
    EXPECT_TRUE(l.pause(2'000));
    EXPECT_FALSE(l.pause(2'500));
    EXPECT_EQ(l.pauseCount, 1);
    // The open pause counts up to the time asked about: 4,000 - 2,000 = 2,000 paused, out of a
    // span of 4,000 - 1,000 = 3,000, leaving 1,000 active.
    EXPECT_EQ(l.pausedMs(4'000), 2'000);
    EXPECT_EQ(l.spanMs(4'000), 3'000);
    EXPECT_EQ(l.activeMs(4'000), 1'000);
    // 1,500 lies after the start but before the open pause began, so there is no paused time to
    // report.
    EXPECT_EQ(l.pausedMs(1'500), std::nullopt);
    // A refused resume must leave the pause open, so that the later one can still close it and add
    // 5,000 - 2,000 = 3,000 to the total.
    EXPECT_FALSE(l.resume(1'500));
    EXPECT_TRUE(l.isPaused());
    EXPECT_TRUE(l.resume(5'000));
    EXPECT_EQ(l.pausedTotalMs, 3'000);
    EXPECT_FALSE(l.resume(6'000));
    EXPECT_EQ(l.spanMs(999), std::nullopt);
    EXPECT_EQ(l.activeMs(999), std::nullopt);

    PauseLedger t(0);
    ASSERT_TRUE(t.pause(10'000));
    // The limit is inclusive: 610,000 - 10,000 is exactly 600,000 ms, or ten minutes. A time
    // before the pause began is not a timeout.
    EXPECT_TRUE(t.pauseTimedOut(610'000));
    EXPECT_FALSE(t.pauseTimedOut(609'999));
    EXPECT_FALSE(t.pauseTimedOut(5'000));

    PauseLedger odd(0);
    odd.pausedTotalMs = 50;  // more paused than elapsed: no active time
    EXPECT_EQ(odd.activeMs(10), std::nullopt);
    odd.pausedTotalMs = -1;
    EXPECT_EQ(odd.pausedMs(10), std::nullopt);
}

TEST(PauseLedger, StoredForm) {
    PauseLedger l(1'000);
    l.pause(2'000);
    const auto json = l.toJSON();
    EXPECT_EQ(json["openPauseStartedAtElapsedMs"]->int64Value(), 2'000);
    EXPECT_EQ(PauseLedger::fromJSON(json), l);
    PauseLedger running(7);
    // With no pause open the key is left out rather than written as null, though reading accepts
    // both forms.
    EXPECT_FALSE(running.toJSON()["openPauseStartedAtElapsedMs"].has_value());

    const auto obj = [](JSONValue::Object o) { return JSONValue(std::move(o)); };
    const auto read = PauseLedger::fromJSON(
        obj({{"startedAtElapsedMs", 5}, {"pausedTotalMs", 0}, {"pauseCount", 0}, {"extra", "x"}}));
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->isPaused());
    EXPECT_TRUE(PauseLedger::fromJSON(obj({{"startedAtElapsedMs", 5},
                                           {"pausedTotalMs", 0},
                                           {"pauseCount", 0},
                                           {"openPauseStartedAtElapsedMs", nullptr}})));
    // The three counters are required and must be numbers: a missing one, a null or a numeric
    // string makes the whole ledger unreadable. The optional pause start is held to the same type
    // when it is present and not null.
    const std::vector<JSONValue> unreadable = {
        obj({{"startedAtElapsedMs", 5}, {"pausedTotalMs", 0}}),
        obj({{"startedAtElapsedMs", 5}, {"pausedTotalMs", nullptr}, {"pauseCount", 0}}),
        obj({{"startedAtElapsedMs", "5"}, {"pausedTotalMs", 0}, {"pauseCount", 0}}),
        obj({{"startedAtElapsedMs", 5},
             {"pausedTotalMs", 0},
             {"pauseCount", 0},
             {"openPauseStartedAtElapsedMs", "1"}}),
        JSONValue(JSONValue::Array{}),
    };
    for (const auto& j : unreadable) EXPECT_EQ(PauseLedger::fromJSON(j), std::nullopt);
}

TEST(MinimumAlertPolicy, Delay) {
    // 60,000 - 20,000 leaves 40,000, less 15,000 gives 25,000. A larger third argument stops at 0
    // and a negative one counts as 0. Nullopt is different from 0: it means the minimum was
    // already reached.
    EXPECT_EQ(MinimumAlertPolicy::delayMs(60'000, 20'000, 15'000), 25'000);
    EXPECT_EQ(MinimumAlertPolicy::delayMs(60'000, 20'000, 50'000), 0);
    EXPECT_EQ(MinimumAlertPolicy::delayMs(60'000, 20'000, -10), 40'000);
    EXPECT_EQ(MinimumAlertPolicy::delayMs(60'000, 60'000, 0), std::nullopt);
    EXPECT_EQ(MinimumAlertPolicy::delayMs(0, 0, 0), std::nullopt);
    EXPECT_TRUE(MinimumAlertPolicy::alreadyMet(-1, 0));
    EXPECT_FALSE(MinimumAlertPolicy::alreadyMet(10, 9));
}

}  // namespace
}  // namespace tolvane
