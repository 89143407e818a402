/*
 * Pins down the small value types that the flow and the game installation rely on, each with fixed
 * inputs and expected results. The tests share no state and need no order. They concentrate on the
 * edges: thresholds, absent dates, NaN, and byte counts at the limits of 64 bits. Where a rule is
 * only visible through its results, as with the scroll cue or the date tolerance, the rows on
 * either side of the limit define it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "TolvaneMacCore/Flow/FlowStage.hpp"
#include "TolvaneMacCore/Flow/ScrollCueRule.hpp"
#include "TolvaneMacCore/Flow/UpdateActivity.hpp"
#include "TolvaneMacCore/Game/GameFailure.hpp"
#include "TolvaneMacCore/Game/GameInstallStatus.hpp"
#include "TolvaneMacCore/Game/GameProcessIdentity.hpp"

namespace tolvane {
namespace {

TEST(FlowStage, RawValuesRoundTrip) {
    EXPECT_EQ(flow_stage::allCases.size(), 18u);
    EXPECT_EQ(flow_stage::rawValue(FlowStage::accessCode), "accessCode");
    EXPECT_EQ(flow_stage::rawValue(FlowStage::done), "done");
    for (const FlowStage stage : flow_stage::allCases) {
        EXPECT_EQ(flow_stage::fromRawValue(flow_stage::rawValue(stage)), stage);
    }
    // The lookup is case-sensitive, and text that names no stage gives an empty optional rather
    // than a default stage.
    EXPECT_EQ(flow_stage::fromRawValue("AccessCode"), std::nullopt);
    EXPECT_EQ(flow_stage::fromRawValue(""), std::nullopt);
    // Collected in the order of allCases, so the comparison fixes the relative order of the three
    // stages as well as their membership.
    std::vector<FlowStage> recording;
    for (const FlowStage stage : flow_stage::allCases) {
        if (flow_stage::hasRecording(stage)) recording.push_back(stage);
    }
    EXPECT_EQ(recording, (std::vector<FlowStage>{FlowStage::starting, FlowStage::recording,
                                                 FlowStage::stopping}));
}

TEST(UpdateActivity, OnlyIdleEntryStagesAllowUpdating) {
    EXPECT_TRUE((UpdateActivity{FlowStage::accessCode, false}).isIdle());
    // Being idle and allowing an update are separate questions: permissions is not idle, yet an
    // update may go ahead there. Active work forbids it even at accessCode.
    EXPECT_FALSE((UpdateActivity{FlowStage::permissions, false}).isIdle());
    EXPECT_TRUE((UpdateActivity{FlowStage::permissions, false}).canUpdate());
    EXPECT_FALSE((UpdateActivity{FlowStage::accessCode, true}).canUpdate());
    EXPECT_FALSE((UpdateActivity{FlowStage::consent, false}).canUpdate());
    // A single true among the flags, here the fourth, is enough to count as active work.
    EXPECT_TRUE(
        UpdateActivity::of(FlowStage::accessCode, false, false, false, true, false).hasActiveWork);
    EXPECT_FALSE(
        UpdateActivity::of(FlowStage::accessCode, false, false, false, false, false).hasActiveWork);
}

TEST(ScrollCueRule, Table) {
    struct Row {
        double content, viewport, offset;
        bool more;
    };
    // The cue shows when more than 2 units remain below the view. 500 - 300 - 197.5 leaves 2.5 and
    // shows it, while an offset of 198 leaves exactly 2 and does not. An offset of NaN still shows
    // the cue, but a content height of NaN hides it.
    const std::vector<Row> rows = {
        {100, 98, 0, false},
        {100, 97, 0, true},
        {100, 97, 1, false},
        {100, 97, -20, true},
        {500, 300, 197.5, true},
        {500, 300, 198, false},
        {500, 300, std::nan(""), true},
        {std::nan(""), 300, 0, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(ScrollCueRule::moreBelow(row.content, row.viewport, row.offset), row.more)
            << row.content << " " << row.viewport << " " << row.offset;
    }
}

TEST(GameProcessIdentity, Matching) {
    using namespace std::chrono;
    const GameProcessIdentity::Date launch = system_clock::time_point(seconds(1'700'000'000));
    const GameProcessIdentity pathOnly{"/Games/Summit.app", std::nullopt};
    const GameProcessIdentity dated{"/Games/Summit.app", launch};
    // An identity without a launch date goes by the path alone, so it accepts a process with or
    // without one.
    EXPECT_TRUE(pathOnly.matches("/Games/Summit.app", std::nullopt));
    EXPECT_TRUE(pathOnly.matches("/Games/Summit.app", launch));
    EXPECT_FALSE(pathOnly.matches(std::nullopt, launch));
    EXPECT_FALSE(pathOnly.matches("/Games/Other.app", launch));
    // Once a date is held, the process must supply one too. Half a millisecond of difference in
    // either direction is tolerated, and a full millisecond is not.
    EXPECT_FALSE(dated.matches("/Games/Summit.app", std::nullopt));
    EXPECT_TRUE(dated.matches("/Games/Summit.app", launch + microseconds(500)));
    EXPECT_TRUE(dated.matches("/Games/Summit.app", launch - microseconds(500)));
    EXPECT_FALSE(dated.matches("/Games/Summit.app", launch + milliseconds(1)));
    EXPECT_FALSE(dated.matches("/Games/Summit.app", launch - milliseconds(1)));
    const GameProcessIdentity nearby{"/Games/Summit.app", launch + microseconds(500)};
    // Equality is exact where matches() is tolerant, so two identities can be unequal and still
    // mean the same process.
    EXPECT_NE(dated, nearby);
    EXPECT_TRUE(dated.matches(nearby.bundlePath, nearby.launchDate));
}

TEST(GameInstallStatus, PercentAndRemaining) {
    struct Row {
        std::int64_t received, total;
        std::int64_t percent;
    };
    // Percentages round down, so 199 of 200, or 99.5, stays at 99 and 100 appears only when all
    // bytes are in. Results are held within 0 to 100, a total of 0 counts as complete, and the
    // INT64 rows show that scaling by 100 must not overflow.
    const std::vector<Row> rows = {{0, 0, 0},
                                   {50, 200, 25},
                                   {199, 200, 99},
                                   {300, 200, 100},
                                   {-5, 200, 0},
                                   {5, 0, 100},
                                   {INT64_MAX, INT64_MAX, 100},
                                   {INT64_MIN, 1, 0}};
    for (const auto& row : rows) {
        GameInstallStatus status;
        status.receivedBytes = row.received;
        status.totalBytes = row.total;
        EXPECT_EQ(status.percent(), row.percent) << row.received << "/" << row.total;
    }
    GameInstallStatus status;
    status.receivedBytes = 90;
    status.totalBytes = 100;
    // Ten bytes are left. At 1 byte per second no estimate is given; at 4 the 2.5 seconds are
    // reported as 3. With nothing left the estimate disappears again, although the speed is
    // unchanged.
    status.bytesPerSecond = 1.0;
    EXPECT_EQ(status.remainingSeconds(), std::nullopt);
    status.bytesPerSecond = 4.0;
    EXPECT_EQ(status.remainingSeconds(), 3);
    status.receivedBytes = 100;
    EXPECT_EQ(status.remainingSeconds(), std::nullopt);
    status.receivedBytes = INT64_MIN;
    status.totalBytes = INT64_MAX;
    status.bytesPerSecond = 1.5;
    const auto extreme = status.remainingSeconds();  // the byte difference saturates
    ASSERT_TRUE(extreme);
    // The saturated difference is INT64_MAX, about 9.22e18, and dividing by 1.5 gives about
    // 6.15e18. A difference that wrapped round would fall far below this bound.
    EXPECT_GT(*extreme, 6'000'000'000'000'000'000);
    EXPECT_DOUBLE_EQ(GameInstallStatus::mebibytes(1'572'864), 1.5);
}

TEST(GameFailure, EqualityAndDescription) {
    // Two platform failures are equal only if the errors they wrap are equal, and the description
    // nests the wrapped error in the same way.
    EXPECT_NE(GameFailure::platform(PlatformError::offline()),
              GameFailure::platform(PlatformError::failed()));
    EXPECT_EQ(GameFailure::of(GameFailure::Kind::scopeChanged),
              GameFailure::of(GameFailure::Kind::scopeChanged));
    EXPECT_EQ(GameFailure::platform(PlatformError::rateLimited(5)).description(),
              "platform(rateLimited(5))");
    EXPECT_EQ(GameFailure::of(GameFailure::Kind::diskSpace).description(), "diskSpace");
}

}  // namespace
}  // namespace tolvane
