/*
 * Covers the two parts that decide whether a guide was really watched. GuidePlaybackJudge compares
 * lengths: ready checks the loaded item against the contract length, and end also needs a playhead
 * near the item's end and a frontier far enough along. GuideFrontier supplies that frontier from
 * periodic samples: time spent playing earns credit, forward movement spends it, and what credit
 * does not cover is taken from a small budget. Times are passed in as seconds, so no test waits.
 */
#include "TolvaneCore/Guide/GuidePlayback.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace tolvane {
namespace {

using Verdict = GuidePlaybackJudge::Verdict;
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST(GuidePlaybackJudge, ToleranceIsThreePercentWithATwoSecondFloor) {
    // Three percent of 60 is 1.8, so the floor of 2 applies; at 100 the percentage gives 3 and
    // takes over.
    EXPECT_DOUBLE_EQ(GuidePlaybackJudge::tolerance(60), 2.0);
    EXPECT_DOUBLE_EQ(GuidePlaybackJudge::tolerance(100), 3.0);
    EXPECT_DOUBLE_EQ(GuidePlaybackJudge::tolerance(1000), 30.0);
}

TEST(GuidePlaybackJudge, ReadyTable) {
    struct Row {
        bool video;
        std::optional<double> item;
        std::int64_t contract;
        Verdict expected;
    };
    // The difference may equal the tolerance: 62.0 against 60 passes and 62.01 fails. A length of
    // 1.0 against a contract of 0 lies within the 2 s floor, so it fails because the contract must
    // be positive. NaN compares false with everything, so a check for a difference above the
    // tolerance would not catch it.
    const std::vector<Row> rows = {
        {true, 62.0, 60, Verdict::ok},      {true, 58.0, 60, Verdict::ok},
        {true, 62.01, 60, Verdict::failed}, {true, 57.99, 60, Verdict::failed},
        {true, 0.0, 60, Verdict::failed},   {true, std::nullopt, 60, Verdict::failed},
        {true, inf, 60, Verdict::failed},   {true, nan, 60, Verdict::failed},
        {false, 60.0, 60, Verdict::failed}, {true, 1.0, 0, Verdict::failed},
        {true, 3.0, 3, Verdict::ok},        {true, 1030.0, 1000, Verdict::ok},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(GuidePlaybackJudge::ready(row.video, row.item, row.contract), row.expected)
            << "video " << row.video << " item " << row.item.value_or(-1) << " contract "
            << row.contract;
    }
}

TEST(GuidePlaybackJudge, EndTable) {
    struct Row {
        bool readyOk;
        std::optional<double> current;
        std::optional<double> item;
        std::int64_t contract;
        double frontier;
        Verdict expected;
    };
    // The frontier must reach the larger of item minus tolerance and half the item. For 60 s that
    // is 60 - 2 = 58, so 58.0 passes and 57.9 fails. A failed ready verdict or an unknown position
    // or length cannot be made good by the other values.
    const std::vector<Row> rows = {
        {true, 60.0, 60.0, 60, 58.0, Verdict::ok},
        {true, 60.0, 60.0, 60, 57.9, Verdict::failed},
        // A 3 s item: the half-length floor (1.5 s) takes over from item - tolerance (1.0 s).
        {true, 3.0, 3.0, 3, 1.5, Verdict::ok},
        {true, 3.0, 3.0, 3, 1.2, Verdict::failed},
        {false, 60.0, 60.0, 60, 60.0, Verdict::failed},
        {true, 57.5, 60.0, 60, 57.5, Verdict::failed},  // 2.5 s short of the item's end
        {true, 62.0, 62.0, 60, 62.0, Verdict::ok},
        {true, 63.0, 63.0, 60, 63.0, Verdict::failed},  // the end disagrees with the contract
        {true, std::nullopt, 60.0, 60, 60.0, Verdict::failed},
        {true, 60.0, std::nullopt, 60, 60.0, Verdict::failed},
        {true, 60.0, 60.0, 60, nan, Verdict::failed},
        {true, 60.0, 60.0, 0, 60.0, Verdict::failed},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(
            GuidePlaybackJudge::end(row.readyOk, row.current, row.item, row.contract, row.frontier),
            row.expected)
            << "current " << row.current.value_or(-1) << " item " << row.item.value_or(-1)
            << " frontier " << row.frontier;
    }
}

TEST(GuideFrontier, RefusesRatesOtherThanZeroOrOneAndBadPositionsWithoutChange) {
    struct Row {
        double position;
        float rate;
        GuideFrontier::Verdict expected;
    };
    const std::vector<Row> rows = {
        {1.0, 2.0f, GuideFrontier::Verdict::tampered},
        {1.0, 0.5f, GuideFrontier::Verdict::tampered},
        {1.0, -1.0f, GuideFrontier::Verdict::tampered},
        {-0.1, 1.0f, GuideFrontier::Verdict::tampered},
        {nan, 1.0f, GuideFrontier::Verdict::tampered},
        {inf, 0.0f, GuideFrontier::Verdict::tampered},
        {0.0, 0.0f, GuideFrontier::Verdict::ok},
        {-0.0, 1.0f, GuideFrontier::Verdict::ok},
    };
    for (const auto& row : rows) {
        GuideFrontier tracker(2.0);
        // Starts the clock at 100, so a sample at 103 has 3 s to account for.
        tracker.begin(100);
        EXPECT_EQ(tracker.sample(row.position, row.rate, true, 103), row.expected)
            << row.position << " at rate " << row.rate;
        if (row.expected == GuideFrontier::Verdict::tampered) {
            // Nothing moved: no credit was banked from the 3 s since begin.
            EXPECT_EQ(tracker.sample(0, 1.0f, true, 103), GuideFrontier::Verdict::ok);
            // The credit is 103 - 100 = 3. Had the refused sample moved the anchor to 103, it
            // would be 0.
            EXPECT_DOUBLE_EQ(tracker.credit(), 3.0);
        }
    }
}

TEST(GuideFrontier, UnexplainedMovementSpendsTheBudgetAndStopsTheFrontier) {
    GuideFrontier tracker(2.0);
    // There was no begin and play is not expected, so no credit exists and the whole 1.9 s comes
    // out of the budget of 2.0.
    EXPECT_EQ(tracker.sample(1.9, 1.0f, false, 0), GuideFrontier::Verdict::ok);
    EXPECT_DOUBLE_EQ(tracker.frontier(), 1.9);
    EXPECT_NEAR(tracker.budget(), 0.1, 1e-12);
    EXPECT_DOUBLE_EQ(tracker.maxUnexplained(), 1.9);
    EXPECT_DOUBLE_EQ(tracker.totalUnexplained(), 1.9);

    // Moving from 1.9 to 2.1 costs 0.2 with 0.1 left. The budget is charged and goes negative, but
    // the frontier stays put, so the jump gains nothing.
    EXPECT_EQ(tracker.sample(2.1, 1.0f, false, 10), GuideFrontier::Verdict::tampered);
    EXPECT_NEAR(tracker.budget(), -0.1, 1e-12);
    EXPECT_DOUBLE_EQ(tracker.frontier(), 1.9);
    // Still ahead of the frontier with a spent budget: still tampering.
    EXPECT_EQ(tracker.sample(2.2, 1.0f, false, 11), GuideFrontier::Verdict::tampered);
}

TEST(GuideFrontier, CreditAccruesOnlyWhileExpectedAndIsCapped) {
    GuideFrontier tracker(2.0);
    tracker.begin(100);
    // One second has passed and the position moved by one second, so the credit earned is spent at
    // once and the budget stays whole.
    EXPECT_EQ(tracker.sample(1.0, 1.0f, true, 101), GuideFrontier::Verdict::ok);
    EXPECT_DOUBLE_EQ(tracker.budget(), 2.0);
    EXPECT_DOUBLE_EQ(tracker.credit(), 0.0);
    EXPECT_DOUBLE_EQ(tracker.frontier(), 1.0);

    // A pause sample clears the anchor: the 50 s until the next sample earn nothing.
    EXPECT_EQ(tracker.sample(1.0, 0.0f, false, 102), GuideFrontier::Verdict::ok);
    // The second from 101 to 102 still counts, because the sample before it expected play; only
    // after that does earning stop.
    EXPECT_DOUBLE_EQ(tracker.credit(), 1.0);
    EXPECT_EQ(tracker.sample(1.0, 0.0f, false, 152), GuideFrontier::Verdict::ok);
    EXPECT_DOUBLE_EQ(tracker.credit(), 1.0);

    // A long expected stretch banks at most 5 s.
    tracker.begin(200);
    // The position equals the frontier, so the earned time is banked and none is spent.
    EXPECT_EQ(tracker.sample(1.0, 1.0f, true, 300), GuideFrontier::Verdict::ok);
    EXPECT_DOUBLE_EQ(tracker.credit(), GuideFrontier::creditCap);
    // A 6 s forward seek: 5 s from credit, 1 s from the budget.
    EXPECT_EQ(tracker.sample(7.0, 1.0f, true, 300), GuideFrontier::Verdict::ok);
    EXPECT_DOUBLE_EQ(tracker.budget(), 1.0);
    EXPECT_DOUBLE_EQ(tracker.frontier(), 7.0);
}

TEST(GuideFrontier, BackwardSeekChangesOnlyCreditAndAnchor) {
    GuideFrontier tracker(2.0);
    tracker.begin(0);
    ASSERT_EQ(tracker.sample(4.0, 1.0f, true, 4), GuideFrontier::Verdict::ok);
    const double frontier = tracker.frontier();
    const double budget = tracker.budget();
    // The frontier keeps the furthest point at 4.0. The earlier 4 s of credit were used up getting
    // there, so the 1.0 below is the second just elapsed.
    EXPECT_EQ(tracker.sample(1.0, 1.0f, true, 5), GuideFrontier::Verdict::ok);
    EXPECT_DOUBLE_EQ(tracker.frontier(), frontier);
    EXPECT_DOUBLE_EQ(tracker.budget(), budget);
    EXPECT_DOUBLE_EQ(tracker.credit(), 1.0);
    // Replaying behind the frontier banks credit and catches up without spending the budget.
    EXPECT_EQ(tracker.sample(4.5, 1.0f, true, 8.5), GuideFrontier::Verdict::ok);
    EXPECT_DOUBLE_EQ(tracker.budget(), budget);
    EXPECT_DOUBLE_EQ(tracker.frontier(), 4.5);
}

}  // namespace
}  // namespace tolvane
