/*
 * Checks the arithmetic that turns a required recording time into two lengths in milliseconds: the
 * nominal one and the point where recording stops. RecordingLimits::plan combines required time,
 * credit, cap and bonus, the smaller helpers are checked with single values, and SessionParameters
 * supplies the same inputs from its own fields. Two rules hold throughout the plans: the stop is
 * not before the nominal length, and sums stay at the 64-bit limit instead of overflowing.
 */
#include "TolvaneMacCore/Recording/RecordingLimits.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "TolvaneMacCore/Platform/SessionParameters.hpp"

namespace tolvane {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Times are in milliseconds. A cap of 0 means no cap and an empty bonusOverride means the usual
// bonus; nominal and stop are the expected results.
struct PlanRow {
    const char* what;
    bool onboarding;
    std::int64_t required;
    std::int64_t credited;
    std::int64_t cap;
    std::optional<std::int64_t> bonusOverride;
    std::int64_t nominal;
    std::int64_t stop;
};

// For a session the remainder is raised to 15 s first and the bonus goes on top: 1,800,000 -
// 1,790,000 = 10,000 becomes 15,000, and the stop is 315,000. A cap below the clip replaces it and
// ends the bonus; a cap between clip and stop cuts the stop. Full credit gives the whole required
// time again, without a bonus.
TEST(RecordingLimits, PlanTable) {
    // For an onboarding the bonus goes on the remainder before that is raised: 10,000 left gives a
    // nominal 15,000 but a stop of 10,000 + 60,000 = 70,000. With 1,000 left and a bonus of 1,000
    // the sum is 2,000, so the stop is lifted to 15,000. A cap of 200,000 equal to the remainder
    // leaves no room for a bonus.
    const std::vector<PlanRow> rows = {
        // Sessions: bonus 300 s on top of the clip.
        {"session fresh", false, 1'800'000, 0, 0, {}, 1'800'000, 2'100'000},
        {"session small remainder is raised to 15 s",
         false,
         1'800'000,
         1'790'000,
         0,
         {},
         15'000,
         315'000},
        {"session cap inside the bonus cuts the stop",
         false,
         1'800'000,
         0,
         1'900'000,
         {},
         1'800'000,
         1'900'000},
        {"session cap equal to the clip keeps the bonus",
         false,
         1'800'000,
         0,
         1'800'000,
         {},
         1'800'000,
         2'100'000},
        {"session cap beyond the bonus is no limit",
         false,
         1'800'000,
         0,
         9'000'000,
         {},
         1'800'000,
         2'100'000},
        {"session cap below the clip: no bonus",
         false,
         1'800'000,
         0,
         600'000,
         {},
         600'000,
         600'000},
        {"session fully credited: no bonus",
         false,
         1'800'000,
         1'800'000,
         0,
         {},
         1'800'000,
         1'800'000},
        {"session over-credited: no bonus",
         false,
         1'800'000,
         2'000'000,
         0,
         {},
         1'800'000,
         1'800'000},
        {"session credited with a lower cap",
         false,
         1'800'000,
         1'800'000,
         600'000,
         {},
         600'000,
         600'000},
        {"session negative credit counts as none",
         false,
         1'800'000,
         -5'000,
         0,
         {},
         1'800'000,
         2'100'000},
        {"session override replaces the bonus", false, 1'800'000, 0, 0, 90'000, 1'800'000,
         1'890'000},
        {"session override of 0: no bonus", false, 1'800'000, 0, 0, 0, 1'800'000, 1'800'000},
        {"session negative override: no bonus", false, 1'800'000, 0, 0, -1, 1'800'000, 1'800'000},
        // Onboardings: bonus 60 s on the plain remainder; cap is a ceiling
        // unless it equals the required time.
        {"onboarding cap equal to required keeps the bonus",
         true,
         300'000,
         0,
         300'000,
         {},
         300'000,
         360'000},
        {"onboarding cap inside the bonus", true, 300'000, 0, 330'000, {}, 300'000, 330'000},
        {"onboarding small remainder", true, 300'000, 290'000, 0, {}, 15'000, 70'000},
        {"onboarding cap equals the remainder",
         true,
         300'000,
         100'000,
         200'000,
         {},
         200'000,
         200'000},
        {"onboarding cap below required", true, 300'000, 0, 200'000, {}, 200'000, 200'000},
        {"onboarding fully credited", true, 300'000, 300'000, 0, {}, 300'000, 300'000},
        {"onboarding override", true, 300'000, 0, 0, 5'000, 300'000, 305'000},
        {"onboarding stop never below nominal", true, 300'000, 299'000, 0, 1'000, 15'000, 15'000},
    };
    for (const auto& row : rows) {
        const auto plan = RecordingLimits::plan(row.onboarding, row.required, row.credited, row.cap,
                                                row.bonusOverride);
        // The expected ClipPlan goes through the same constructor, which lifts a stop that is too
        // low, so a row lists the stop as it is after that lift.
        EXPECT_EQ(plan, RecordingLimits::ClipPlan(row.nominal, row.stop)) << row.what;
        EXPECT_GE(plan.stopAtMs, plan.nominalMs) << row.what;
    }
}

// Signed overflow is undefined in C++. A negative credit has to count as 0 before it is
// subtracted, since kMax - kMin does not fit, and kMax + 300,000 has to stay at kMax. With kMax -
// 1 credited against kMax, 1 ms is left, which is raised to 15,000 and gets the usual bonus.
TEST(RecordingLimits, PlanNearThe64BitLimitsSaturates) {
    // Values from the platform or the command line must never overflow.
    const struct {
        const char* what;
        bool onboarding;
        std::int64_t required, credited, cap;
        std::optional<std::int64_t> bonus;
        std::int64_t nominal, stop;
    } rows[] = {
        {"session max required plus bonus", false, kMax, 0, 0, {}, kMax, kMax},
        {"session max bonus", false, 1'800'000, 0, 0, kMax, 1'800'000, kMax},
        {"onboarding max bonus", true, 300'000, 0, 0, kMax, 300'000, kMax},
        {"onboarding min credit counts as 0", true, kMax, kMin, 0, kMax, kMax, kMax},
        {"session required at min", false, kMin, 0, 0, {}, kMin, kMin},
        {"session credit just below max required", false, kMax, kMax - 1, 0, {}, 15'000, 315'000},
        {"session huge credit against min required", false, kMin, kMax, 0, {}, kMin, kMin},
    };
    for (const auto& row : rows) {
        const auto plan =
            RecordingLimits::plan(row.onboarding, row.required, row.credited, row.cap, row.bonus);
        EXPECT_EQ(plan.nominalMs, row.nominal) << row.what;
        EXPECT_EQ(plan.stopAtMs, row.stop) << row.what;
        EXPECT_GE(plan.bonusMs(), 0) << row.what;
    }
}

TEST(RecordingLimits, HelperRules) {
    // The lead is half the length, up to 60,000: 120,000 just reaches that, and 15,001 / 2 rounds
    // down to 7,500.
    EXPECT_EQ(RecordingLimits::warningLeadMs(1'800'000), 60'000);
    EXPECT_EQ(RecordingLimits::warningLeadMs(120'001), 60'000);
    EXPECT_EQ(RecordingLimits::warningLeadMs(120'000), 60'000);
    EXPECT_EQ(RecordingLimits::warningLeadMs(15'001), 7'500);
    EXPECT_EQ(RecordingLimits::bonusMs(false, 100, 100), 0);
    EXPECT_EQ(RecordingLimits::bonusMs(true, 100, 0), 60'000);
    // The arguments are clip, cap and bonus: 1,800,000 + 300,000 = 2,100,000 is cut to the cap of
    // 1,900,000. In the next call the cap is below the clip, so the stop is the cap itself.
    EXPECT_EQ(RecordingLimits::stopMs(1'800'000, 1'900'000, 300'000), 1'900'000);
    EXPECT_EQ(RecordingLimits::stopMs(1'800'000, 600'000, 300'000), 600'000);
    EXPECT_EQ(RecordingLimits::stopMs(kMax, 0, kMax), kMax);
    // The second argument is true in both calls, so here it is the first that turns the pause
    // offer off.
    EXPECT_TRUE(RecordingLimits::offersPause(false, true));
    EXPECT_FALSE(RecordingLimits::offersPause(true, true));
    EXPECT_FALSE(RecordingLimits::canFinish(true, 0, 0));
    // The constructor never lets the stop fall below the nominal length.
    EXPECT_EQ(RecordingLimits::ClipPlan(100, 50).stopAtMs, 100);
}

TEST(RecordingLimits, SessionParametersDerivedMembers) {
    SessionParameters parameters;
    parameters.participationId = "p-1";
    parameters.requiredMs = 1'800'000;
    EXPECT_EQ(parameters.pauseLimitMs(), 300'000);
    parameters.pauseLimitOverrideMs = 45'000;
    EXPECT_EQ(parameters.pauseLimitMs(), 45'000);

    EXPECT_FALSE(parameters.hasInstallStep());
    EXPECT_EQ(parameters.scope(), (GameScope{"p-1", std::nullopt}));
    // Setting the delivery is what turns the install step on; the same object had none a few lines
    // earlier.
    parameters.delivery = GameDeliveryInfo{"Game", 1, 2, std::string(64, 'a')};
    EXPECT_TRUE(parameters.hasInstallStep());
    EXPECT_TRUE(parameters.deliversGame());

    parameters.bonusOverrideMs = 10'000;
    EXPECT_EQ(parameters.plan(0), RecordingLimits::ClipPlan(1'800'000, 1'810'000));
    // The argument is the credited time: 1,800,000 - 1,795,000 = 5,000 is raised to 15,000, and
    // the override of 10,000 goes on top.
    EXPECT_EQ(parameters.plan(1'795'000), RecordingLimits::ClipPlan(15'000, 25'000));
}

}  // namespace
}  // namespace tolvane
