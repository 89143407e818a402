/*
 * Drives a recording timeline with hand-picked millisecond timestamps and checks the signals,
 * phases and totals that come back, so no real clock is involved. Table-driven scenarios replay a
 * list of steps against one timeline each, comparing signals and phase after the steps. Further
 * tests query a timeline directly for paused totals, remaining time and recorded time, including
 * clocks that step backwards and values near the 64-bit limits. A timeline carries its state from
 * call to call, so the expected values hold just for the order of calls given.
 */
#include "TolvaneMacCore/Recording/RecordingTimeline.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tolvane {

// GoogleTest finds this printer by argument-dependent lookup, so it has to sit in the namespace of
// TimelineSignal; inside the anonymous namespace below it would not be found and failures would
// lose their readable form.
void PrintTo(const TimelineSignal& signal, std::ostream* out) {
    // Indexed by the position of the active variant alternative, so the order must match the
    // variant's declaration. A new alternative needs a name here, or the lookup reads past the end
    // of the array.
    static const char* names[] = {"bonusStarted",          "bonusReminder",    "started",
                                  "warningBeforeRequired", "timeLimitReached", "pauseLimitReached"};
    *out << names[signal.value.index()];
    // The remaining time is part of the value being compared, so it is printed too; otherwise two
    // bonus signals with different times would look identical in a failure.
    if (const auto* s = std::get_if<TimelineSignal::BonusStarted>(&signal.value))
        *out << "(" << s->remainingMs << ")";
    if (const auto* s = std::get_if<TimelineSignal::BonusReminder>(&signal.value))
        *out << "(" << s->remainingMs << ")";
}

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

using S = TimelineSignal;
using P = RecordingPhase;

enum class Op { start, tick, pause, resume, finish };

// One call on the timeline: the operation, the time passed to it, the signals it must return and
// the phase it must leave behind.
struct Step {
    Op op;
    std::int64_t at;
    std::vector<TimelineSignal> signals;  // for finish: unused
    P phase;
    // The default lets steps leave the result out; a finish step without it checks the phase but
    // not the recorded time.
    std::optional<std::int64_t> finished = std::nullopt;  // finish's result
};

// The plan holds the nominal time and then the stop time. With {300'000, 360'000} the bonus opens
// at 300,000 ms of recording and closes at 360,000; equal values mean no bonus at all.
struct Scenario {
    const char* name;
    RecordingLimits::ClipPlan plan;
    std::int64_t pauseLimitMs;
    std::int64_t reminderIntervalMs;
    std::vector<Step> steps;
};

// Replays the steps in order on a single timeline, so an early mismatch can cause later ones; read
// the first failure first. Uses EXPECT because the fatal ASSERT macros need a function returning
// void.
RecordingTimeline run(const Scenario& scenario) {
    RecordingTimeline timeline(scenario.plan, scenario.pauseLimitMs, scenario.reminderIntervalMs);
    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
        const Step& step = scenario.steps[i];
        // The index is zero-based, so "step 0" is the first entry of the scenario's list.
        const std::string where = std::string(scenario.name) + ", step " + std::to_string(i);
        switch (step.op) {
            case Op::start:
                EXPECT_EQ(timeline.start(step.at), step.signals) << where;
                break;
            case Op::tick:
                EXPECT_EQ(timeline.tick(step.at), step.signals) << where;
                break;
            case Op::pause:
                EXPECT_EQ(timeline.pause(step.at), step.signals) << where;
                break;
            case Op::resume:
                EXPECT_EQ(timeline.resume(step.at), step.signals) << where;
                break;
            case Op::finish: {
                const std::int64_t recorded = timeline.finish(step.at);
                if (step.finished) {
                    EXPECT_EQ(recorded, *step.finished) << where;
                }
                break;
            }
        }
        EXPECT_EQ(timeline.phase(), step.phase) << where;
    }
    return timeline;
}

// Nominal 30 minutes and stop at 35, which leaves a bonus of 300,000 ms.
const RecordingLimits::ClipPlan session(1'800'000, 2'100'000);

// Covers the thresholds from both sides where it matters, such as 1,739,999 ms giving nothing and
// 1,740,000 giving the warning, 60,000 ms before nominal. Start never reports the warning, even
// when nominal is nearer than that; the next tick or pause does.
TEST(RecordingTimeline, Scenarios) {
    // Sparse ticks yield one signal for the latest mark passed, not one per mark. Entering the
    // bonus at 1,900,000 is 100,000 ms late, so one whole interval has gone and bonusStarted
    // reports 300,000 - 60,000 = 240,000, not the exact 200,000 left. Pauses push the stop time
    // back: pausing from 300,000 to 310,000 moves a stop at 360,000 to 370,000.
    const std::vector<Scenario> scenarios = {
        {"session bonus reminders, sparse ticks skip intervals",
         session,
         300'000,
         60'000,
         {{Op::tick, 0, {}, P::idle},
          {Op::start, 0, {S::started()}, P::recording},
          {Op::start, 5, {}, P::recording},
          {Op::tick, 1'739'999, {}, P::recording},
          {Op::tick, 1'740'000, {S::warningBeforeRequired()}, P::recording},
          {Op::tick, 1'800'000, {S::bonusStarted(300'000)}, P::bonus},
          {Op::tick, 1'859'999, {}, P::bonus},
          {Op::tick, 1'860'000, {S::bonusReminder(240'000)}, P::bonus},
          {Op::tick, 2'040'000, {S::bonusReminder(60'000)}, P::bonus},
          {Op::tick, 2'100'000, {S::timeLimitReached()}, P::finished},
          {Op::tick, 2'200'000, {}, P::finished},
          {Op::finish, 2'300'000, {}, P::finished, 2'100'000}}},
        {"one tick past the nominal time enters bonus late",
         session,
         300'000,
         60'000,
         {{Op::start, 0, {S::started()}, P::recording},
          {Op::tick, 1'900'000, {S::warningBeforeRequired(), S::bonusStarted(240'000)}, P::bonus}}},
        {"one tick past the stop time",
         session,
         300'000,
         60'000,
         {{Op::start, 0, {S::started()}, P::recording},
          {Op::tick, 3'000'000, {S::warningBeforeRequired(), S::timeLimitReached()}, P::finished},
          {Op::finish, 4'000'000, {}, P::finished, 2'100'000}}},
        {"no bonus: straight to finished at nominal",
         {300'000, 300'000},
         300'000,
         60'000,
         {{Op::start, 0, {S::started()}, P::recording},
          {Op::tick, 240'000, {S::warningBeforeRequired()}, P::recording},
          {Op::tick, 300'000, {S::timeLimitReached()}, P::finished}}},
        {"bonus of one interval: no reminder",
         {300'000, 360'000},
         300'000,
         60'000,
         {{Op::start, 0, {S::started()}, P::recording},
          {Op::tick, 240'000, {S::warningBeforeRequired()}, P::recording},
          {Op::tick, 300'000, {S::bonusStarted(60'000)}, P::bonus},
          {Op::tick, 359'999, {}, P::bonus},
          {Op::tick, 360'000, {S::timeLimitReached()}, P::finished}}},
        {"bonus of 60,001 ms: one reminder of 1 ms",
         {300'000, 360'001},
         300'000,
         60'000,
         {{Op::start, 0, {S::started()}, P::recording},
          {Op::tick, 240'000, {S::warningBeforeRequired()}, P::recording},
          {Op::tick, 300'000, {S::bonusStarted(60'001)}, P::bonus},
          {Op::tick, 360'000, {S::bonusReminder(1)}, P::bonus},
          {Op::tick, 360'001, {S::timeLimitReached()}, P::finished}}},
        {"bonus of 90,000 ms",
         {300'000, 390'000},
         300'000,
         60'000,
         {{Op::start, 0, {S::started()}, P::recording},
          {Op::tick, 300'000, {S::warningBeforeRequired(), S::bonusStarted(90'000)}, P::bonus},
          {Op::tick, 360'000, {S::bonusReminder(30'000)}, P::bonus},
          {Op::tick, 390'000, {S::timeLimitReached()}, P::finished}}},
        {"pause that reaches the limit ends on the next tick",
         session,
         300'000,
         60'000,
         {{Op::start, 0, {S::started()}, P::recording},
          {Op::pause, 1'000, {}, P::paused},
          {Op::tick, 300'999, {}, P::paused},
          {Op::tick, 301'000, {S::pauseLimitReached()}, P::finished},
          {Op::resume, 302'000, {}, P::finished}}},
        {"resume at the limit ends instead of resuming",
         session,
         300'000,
         60'000,
         {{Op::start, 0, {S::started()}, P::recording},
          {Op::pause, 1'000, {}, P::paused},
          {Op::resume, 301'000, {S::pauseLimitReached()}, P::finished}}},
        {"pause at the stop time finishes without a pause",
         {300'000, 300'000},
         300'000,
         60'000,
         {{Op::start, 0, {S::started()}, P::recording},
          {Op::pause, 300'000, {S::warningBeforeRequired(), S::timeLimitReached()}, P::finished}}},
        {"pause at nominal with bonus enters bonusPaused",
         {300'000, 360'000},
         300'000,
         60'000,
         {{Op::start, 0, {S::started()}, P::recording},
          {Op::tick, 240'000, {S::warningBeforeRequired()}, P::recording},
          {Op::pause, 300'000, {S::bonusStarted(60'000)}, P::bonusPaused},
          {Op::resume, 310'000, {}, P::bonus},
          {Op::tick, 370'000, {S::timeLimitReached()}, P::finished}}},
        {"finish while paused adds the pause without a limit check",
         session,
         300'000,
         60'000,
         {{Op::start, 0, {S::started()}, P::recording},
          {Op::pause, 1'000, {}, P::paused},
          {Op::finish, 500'000, {}, P::finished, 1'000}}},
        {"finish from idle stays idle",
         session,
         300'000,
         60'000,
         {{Op::finish, 10, {}, P::idle, 0},
          {Op::pause, 20, {}, P::idle},
          {Op::resume, 30, {}, P::idle}}},
        {"reminder interval of 0: only the bonus start",
         {100, 200},
         300'000,
         0,
         {{Op::start, 0, {S::started()}, P::recording},
          {Op::tick, 100, {S::warningBeforeRequired(), S::bonusStarted(100)}, P::bonus},
          {Op::tick, 150, {}, P::bonus},
          {Op::tick, 200, {S::timeLimitReached()}, P::finished}}},
        {"pause limit of 0 ends any pause at once",
         session,
         0,
         60'000,
         {{Op::start, 0, {S::started()}, P::recording},
          {Op::pause, 10, {}, P::paused},
          {Op::tick, 10, {S::pauseLimitReached()}, P::finished}}},
    };
    for (const auto& scenario : scenarios) run(scenario);
}

// The pause limit applies to each pause separately, while the paused total adds up over the
// recording.
TEST(RecordingTimeline, PausedTotalsAndCounts) {
    RecordingTimeline timeline(session, 300'000, 60'000);
    timeline.start(0);
    timeline.pause(1'000);
    EXPECT_EQ(timeline.pauseRemainingMs(1'000), 300'000);
    EXPECT_EQ(timeline.pauseRemainingMs(400'000), 0);  // never negative
    // While a pause is open, pausedMs includes its running part: 3,000 - 1,000.
    EXPECT_EQ(timeline.pausedMs(3'000), 2'000);
    timeline.resume(3'000);
    // Outside a pause there is no remaining time to report, which differs from the 0 of an
    // exhausted pause.
    EXPECT_EQ(timeline.pauseRemainingMs(3'000), std::nullopt);
    EXPECT_EQ(timeline.pausedTotalMs(), 2'000);
    // 5,000 ms since the start minus the 2,000 paused.
    EXPECT_EQ(timeline.recordedMs(5'000), 3'000);
    timeline.pause(5'000);
    timeline.tick(305'000);  // the whole pause counts, up to the moment it ended
    EXPECT_EQ(timeline.phase(), P::finished);
    // 2,000 from the first pause plus 300,000 from the second, which got its full allowance
    // despite the earlier pause.
    EXPECT_EQ(timeline.pausedTotalMs(), 302'000);
    EXPECT_EQ(timeline.pauseCount(), 2);
}

// A time earlier than the latest one passed to an operation counts as that latest time, so a clock
// stepping back cannot produce negative spans.
TEST(RecordingTimeline, TimeNeverRunsBackwards) {
    RecordingTimeline timeline(session, 300'000, 60'000);
    timeline.tick(500);   // raises the last-seen time while idle
    timeline.start(100);  // so the span opens at 500
    EXPECT_EQ(timeline.recordedMs(1'500), 1'000);
    timeline.pause(5'500);
    EXPECT_TRUE(timeline.resume(3'000).empty());  // earlier than seen: no time passed
    EXPECT_EQ(timeline.pausedTotalMs(), 0);
    EXPECT_EQ(timeline.phase(), P::recording);
    timeline.tick(4'000);
    // Both the tick at 4,000 and this finish count as 5,500, the time of the pause; the span
    // opened at 500, giving 5,000.
    EXPECT_EQ(timeline.finish(2'000), 5'000);
    EXPECT_EQ(timeline.pausedTotalMs(), 0);
}

// Queries answer for the time they are given and do not advance the timeline: asking about 999,999
// still leaves 100,000 answerable afterwards, and no tick is needed for the bonus to show.
TEST(RecordingTimeline, Queries) {
    RecordingTimeline timeline({300'000, 360'000}, 300'000, 60'000);
    EXPECT_FALSE(timeline.canFinish(0));
    timeline.start(0);
    EXPECT_EQ(timeline.bonusLeftMs(299'999), std::nullopt);
    EXPECT_EQ(timeline.bonusLeftMs(300'000), 60'000);
    EXPECT_EQ(timeline.bonusLeftMs(999'999), 0);
    // Counts down to the nominal time, not to the stop time, and stays at 0 once that is past.
    EXPECT_EQ(timeline.timeLeftMs(100'000), 200'000);
    EXPECT_EQ(timeline.timeLeftMs(999'999), 0);
    EXPECT_FALSE(timeline.canFinish(299'999));
    EXPECT_TRUE(timeline.canFinish(300'000));
    EXPECT_TRUE(timeline.offersPause(false, 300'000));
    EXPECT_FALSE(timeline.offersPause(true, 300'000));
    // Recorded time is capped at the stop time even though no tick has ended the recording.
    EXPECT_EQ(timeline.recordedMs(999'999), 360'000);

    RecordingTimeline noBonus({300'000, 300'000}, 300'000, 60'000);
    noBonus.start(0);
    // Without a bonus the answer is empty rather than 0, even at the nominal time itself.
    EXPECT_EQ(noBonus.bonusLeftMs(300'000), std::nullopt);
}

TEST(RecordingTimeline, ArithmeticNearThe64BitLimits) {
    // A negative nominal and a maximal stop: every difference would overflow
    // without saturation (UBSan traps it).
    RecordingTimeline timeline({kMin, kMax}, kMin, 60'000);
    EXPECT_EQ(timeline.start(0), (RecordingTimeline::Signals{S::started()}));
    // Bonus length and time spent in it both saturate at kMax. Taking out the whole intervals of
    // 60,000 leaves the remainder, 55,807 ms.
    EXPECT_EQ(timeline.tick(0), (RecordingTimeline::Signals{S::warningBeforeRequired(),
                                                            S::bonusStarted(kMax % 60'000)}));
    EXPECT_EQ(timeline.timeLeftMs(0), 0);
    EXPECT_EQ(timeline.bonusLeftMs(0), kMax);
    timeline.pause(1);
    // The limit is kMin, so the pause is already over its limit, yet the remainder stays at 0
    // instead of wrapping.
    EXPECT_EQ(timeline.pauseRemainingMs(kMax), 0);
    EXPECT_EQ(timeline.tick(kMax), (RecordingTimeline::Signals{S::pauseLimitReached()}));
    EXPECT_EQ(timeline.pausedTotalMs(), kMax - 1);

    RecordingTimeline huge({kMax, kMax}, kMax, kMax);
    huge.start(0);
    huge.pause(10);
    // The pause lasts kMax - 11, just short of the limit of kMax, so resuming succeeds without a
    // signal.
    EXPECT_TRUE(huge.resume(kMax - 1).empty());
    EXPECT_EQ(huge.pausedMs(kMax), kMax - 11);
    // Ten milliseconds before the pause and one after it.
    EXPECT_EQ(huge.recordedMs(kMax), 11);
    EXPECT_EQ(huge.finish(kMax), 11);
    EXPECT_EQ(huge.pausedTotalMs(), kMax - 11);
}

// Raw names match exactly, including case, and an unknown name gives no phase instead of a
// default.
TEST(RecordingTimeline, PhaseNames) {
    EXPECT_EQ(recording_phase::fromRawValue("bonusPaused"), P::bonusPaused);
    EXPECT_EQ(recording_phase::fromRawValue("Bonus"), std::nullopt);
    EXPECT_EQ(recording_phase::rawValue(P::finished), "finished");
}

}  // namespace
}  // namespace tolvane
