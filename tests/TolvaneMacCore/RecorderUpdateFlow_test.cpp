/*
 * Drives the state machine that decides when the recorder looks for an update, what it offers and
 * when it blocks access. The tests play the surroundings: they pass in the participant's activity,
 * the time in milliseconds and the answers. A check runs from beginCheck to finishCheck or
 * cancelCheck, and an offered release goes on through beginInstall to finishInstall or
 * beginRelaunch. A requirement held by the flow changes this path, since the check it asks for
 * skips the interval and ends in a visible failure when no fitting release comes back.
 */
#include "TolvaneMacCore/Update/RecorderUpdateFlow.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tolvane {
namespace {

using Flow = RecorderUpdateFlow;
using S = FlowStage;

// The second field is the busy flag; true holds back an automatic check even at a stage that would
// allow it.
const UpdateActivity accessCode{S::accessCode, false};
const UpdateActivity permissions{S::permissions, false};
const UpdateActivity consent{S::consent, false};
const UpdateActivity busy{S::accessCode, true};

// Just the version differs between two results, so comparing releases in these tests comes down to
// comparing versions.
RecorderRelease release(const std::string& version) {
    return {version, "https://varirode.tolvane.com/download/macos/bin/r.zip", 100,
            std::string(64, 'a')};
}

TEST(UpdateRequirement, SatisfiedOnlyByANewerStableVersionNotBelowTheMinimum) {
    const auto withMinimum = UpdateRequirement::make("1.2.0", "1.3.0");
    const auto without = UpdateRequirement::make("1.2.0", std::nullopt);
    struct Row {
        UpdateRequirement requirement;
        const char* installed;
        bool kept;
    };
    // 1.2.5 is newer than the rejected 1.2.0 but below the minimum 1.3.0, so the requirement
    // stays. Without a minimum it is enough to be newer and stable: 1.2.1 clears it, 1.2.1-rc.1
    // does not.
    const std::vector<Row> rows = {
        {withMinimum, "1.2.0", true}, {withMinimum, "1.3.0", false}, {withMinimum, "1.4.0", false},
        {withMinimum, "1.2.5", true}, {without, "1.2.1", false},     {without, "1.2.1-rc.1", true},
        {without, "1.1.0", true},
    };
    for (const auto& row : rows) {
        const Flow flow(row.installed, row.requirement);
        // A requirement dropped by the constructor must also lift the block and the owed check, so
        // all three are compared with the same flag.
        EXPECT_EQ(flow.requirement().has_value(), row.kept) << row.installed;
        EXPECT_EQ(flow.blocksAccess(), row.kept) << row.installed;
        EXPECT_EQ(flow.requiredCheckPending(), row.kept) << row.installed;
    }
    EXPECT_EQ(UpdateRequirement::make("1.2.0", "2.0.0-beta").minimumVersion, std::nullopt);
}

TEST(UpdateRequirement, JSONRoundTrip) {
    const auto full = UpdateRequirement::make("1.2.0", "1.3.0");
    EXPECT_EQ(UpdateRequirement::decode(full.encoded()), full);
    EXPECT_EQ(UpdateRequirement::make("1.2.0", std::nullopt).encoded(),
              R"({"rejectedVersion":"1.2.0"})");
    // Decoding takes the strings as they stand and does not check that they are versions.
    EXPECT_EQ(UpdateRequirement::decode(R"({"rejectedVersion":"x","minimumVersion":"y"})"),
              (UpdateRequirement{"x", "y"}));
    // A minimum of the wrong type rejects the whole text. Treating it as absent would loosen the
    // requirement.
    for (const char* bad : {"", "{}", "[]", R"({"rejectedVersion":1})",
                            R"({"rejectedVersion":"1.2.0","minimumVersion":7})"}) {
        EXPECT_FALSE(UpdateRequirement::decode(bad)) << bad;
    }
}

TEST(RecorderUpdateFlow, RequireUpdateKeepsTheHigherStableMinimum) {
    Flow flow("1.2.0");
    // The installed 1.2.0 becomes the rejected version, and the beta minimum is dropped.
    flow.requireUpdate("1.4.0-beta");
    EXPECT_EQ(flow.requirement(), (UpdateRequirement{"1.2.0", std::nullopt}));
    flow.requireUpdate("1.5.0");
    // Neither a lower minimum nor a missing one may loosen what an earlier call asked for, so
    // 1.5.0 stands.
    flow.requireUpdate("1.4.0");
    flow.requireUpdate(std::nullopt);
    EXPECT_EQ(flow.requirement(), (UpdateRequirement{"1.2.0", "1.5.0"}));
    flow.requireUpdate("1.6.0");
    EXPECT_EQ(flow.requirement()->minimumVersion, "1.6.0");
    EXPECT_TRUE(flow.blocksAccess());
    EXPECT_TRUE(flow.requiredCheckPending());
}

TEST(RecorderUpdateFlow, AutomaticCheckInterval) {
    Flow flow("1.2.0");
    EXPECT_FALSE(flow.beginCheck(Flow::Check::automatic, consent, 0));
    EXPECT_FALSE(flow.beginCheck(Flow::Check::automatic, {S::permissions, true}, 0));
    EXPECT_EQ(flow, Flow("1.2.0")) << "a refused check changes nothing";
    // The first check of a process may run on the permissions stage.
    ASSERT_TRUE(flow.beginCheck(Flow::Check::automatic, permissions, 1'000));
    EXPECT_FALSE(flow.beginCheck(Flow::Check::automatic, permissions, 1'000)) << "already checking";
    flow.finishCheck(std::nullopt, permissions);
    EXPECT_EQ(flow.state(), Flow::State{Flow::Idle{}});

    struct Row {
        UpdateActivity activity;
        std::int64_t nowMs;
        bool starts;
    };
    // The interval is 14,400,000 ms, four hours, counted from the check at 1,000: one millisecond
    // less is refused, the exact value starts. The permissions stage was good enough for the first
    // check but is not here. At 999 the clock lies before the last check, so no interval has
    // passed.
    const std::vector<Row> rows = {
        {accessCode, 1'000 + 14'399'999, false}, {permissions, 1'000 + 14'400'000, false},
        {busy, 1'000 + 14'400'000, false},       {accessCode, 999, false},
        {accessCode, 1'000 + 14'400'000, true},
    };
    for (const auto& row : rows) {
        // A copy per row keeps the last check at 1,000 for the next one.
        Flow copy = flow;
        EXPECT_EQ(copy.beginCheck(Flow::Check::automatic, row.activity, row.nowMs), row.starts)
            << row.nowMs;
        EXPECT_EQ(copy.lastCheckMs(), row.starts ? row.nowMs : 1'000);
    }

    // An owed check overrides the interval and the access-code-only rule.
    flow.requireUpdate(std::nullopt);
    // Just 1,000 ms after the last check. The pending flag clears when the check starts, not when
    // its answer arrives.
    EXPECT_TRUE(flow.beginCheck(Flow::Check::automatic, permissions, 2'000));
    EXPECT_FALSE(flow.requiredCheckPending());
}

TEST(RecorderUpdateFlow, RetryOnlyFromFailed) {
    Flow flow("1.2.0");
    EXPECT_FALSE(flow.beginCheck(Flow::Check::retry, accessCode, 0));
    flow.requireUpdate(std::nullopt);
    // The requirement is what turns the empty answer into a failure; without it the flow would go
    // back to idle and leave nothing to retry.
    ASSERT_TRUE(flow.beginCheck(Flow::Check::automatic, accessCode, 0));
    flow.finishCheck(std::nullopt, accessCode);
    EXPECT_EQ(flow.state(), Flow::State{Flow::Failed{Flow::Failure::unavailable}});
    EXPECT_FALSE(flow.beginCheck(Flow::Check::retry, consent, 1));
    EXPECT_TRUE(flow.beginCheck(Flow::Check::retry, accessCode, 1));
    flow.finishCheck(release("1.3.0"), accessCode);
    EXPECT_FALSE(flow.beginCheck(Flow::Check::retry, accessCode, 2)) << "from available";
}

TEST(RecorderUpdateFlow, FinishCheckOffersOnlyAnAcceptableRelease) {
    struct Row {
        std::optional<std::string> minimum;  // a requirement with this minimum when set
        bool required;
        std::optional<std::string> offered;
        Flow::State expected;
    };
    const Flow::State idle = Flow::Idle{};
    const Flow::State unavailable = Flow::Failed{Flow::Failure::unavailable};
    // The installed version is 1.8.0. Without a requirement an unusable answer ends quietly in
    // idle; with one access is blocked, so the result has to be a failure that can be retried.
    // Against the minimum 2.0.0, 1.9.0 is newer than the installed version and still not enough.
    const std::vector<Row> rows = {
        {std::nullopt, false, "1.9.0", Flow::Available{release("1.9.0")}},
        {std::nullopt, false, "1.8.0", idle},
        {std::nullopt, false, "1.7.0", idle},
        {std::nullopt, false, "1.9.0-rc.1", idle},
        {std::nullopt, false, std::nullopt, idle},
        {std::nullopt, true, "1.8.0", unavailable},
        {std::nullopt, true, std::nullopt, unavailable},
        {"2.0.0", true, "1.9.0", unavailable},
        {"2.0.0", true, "2.0.0", Flow::Available{release("2.0.0")}},
    };
    for (const auto& row : rows) {
        Flow flow("1.8.0");
        if (row.required) flow.requireUpdate(row.minimum);
        ASSERT_TRUE(flow.beginCheck(Flow::Check::automatic, accessCode, 0));
        std::optional<RecorderRelease> answer;
        if (row.offered) answer = release(*row.offered);
        flow.finishCheck(answer, accessCode);
        EXPECT_EQ(flow.state(), row.expected) << row.offered.value_or("none");
    }
}

TEST(RecorderUpdateFlow, LateAnswersAndMovedOnParticipants) {
    Flow flow("1.2.0");
    ASSERT_TRUE(flow.beginCheck(Flow::Check::automatic, accessCode, 0));
    flow.finishCheck(release("1.3.0"), consent);
    EXPECT_EQ(flow.state(), Flow::State{Flow::Idle{}}) << "participant moved on";

    Flow required("1.2.0");
    required.requireUpdate(std::nullopt);
    ASSERT_TRUE(required.beginCheck(Flow::Check::automatic, accessCode, 0));
    // The release is dropped as before, but the required check must not be lost with it, so it
    // becomes pending again.
    required.finishCheck(release("1.3.0"), consent);
    EXPECT_TRUE(required.requiredCheckPending()) << "owed again";

    // 20,000,000 ms is past the four-hour interval since the check at 0; a time inside the
    // interval would be refused.
    ASSERT_TRUE(flow.beginCheck(Flow::Check::automatic, accessCode, 20'000'000));
    // A new requirement abandons the check in progress, so the finishCheck that follows finds no
    // check to complete.
    flow.requireUpdate(std::nullopt);
    EXPECT_EQ(flow.state(), Flow::State{Flow::Idle{}});
    flow.finishCheck(release("1.3.0"), accessCode);
    EXPECT_EQ(flow.state(), Flow::State{Flow::Idle{}}) << "late answer dropped";

    Flow cancelled("1.2.0");
    cancelled.cancelCheck();
    EXPECT_EQ(cancelled, Flow("1.2.0"));
    ASSERT_TRUE(cancelled.beginCheck(Flow::Check::automatic, accessCode, 0));
    cancelled.cancelCheck();
    EXPECT_EQ(cancelled.state(), Flow::State{Flow::Idle{}});
    EXPECT_FALSE(cancelled.requiredCheckPending());
}

TEST(RecorderUpdateFlow, InstallPath) {
    const auto offered = [] {
        Flow flow("1.2.0");
        // EXPECT and not ASSERT, because ASSERT returns without a value, which does not compile in
        // a lambda that returns a Flow.
        EXPECT_TRUE(flow.beginCheck(Flow::Check::automatic, accessCode, 0));
        flow.finishCheck(release("1.3.0"), accessCode);
        return flow;
    };
    Flow flow = offered();
    EXPECT_FALSE(flow.beginInstall(consent));
    EXPECT_EQ(flow.state(), Flow::State{Flow::Available{release("1.3.0")}});
    EXPECT_EQ(flow.beginInstall(accessCode), release("1.3.0"));
    // No requirement is set at this point; the install alone blocks access.
    EXPECT_TRUE(flow.blocksAccess());
    EXPECT_FALSE(flow.beginInstall(accessCode)) << "one install at a time";
    // Unlike a running check, a running install is not abandoned when a requirement comes in.
    flow.requireUpdate("1.3.0");
    EXPECT_EQ(flow.state(), Flow::State{Flow::Installing{}});
    flow.beginRelaunch();
    EXPECT_EQ(flow.state(), Flow::State{Flow::Restarting{}});

    struct Row {
        std::optional<UpdateInstallError> error;
        Flow::State expected;
    };
    const std::vector<Row> rows = {
        {std::nullopt, Flow::Restarting{}},
        {UpdateInstallError(UpdateInstallError::Code::moveToApplications),
         Flow::Failed{Flow::Failure::moveToApplications}},
        {UpdateInstallError(UpdateInstallError::Code::failed),
         Flow::Failed{Flow::Failure::install}},
    };
    for (const auto& row : rows) {
        Flow installing = offered();
        ASSERT_TRUE(installing.beginInstall(accessCode));
        installing.finishInstall(row.error);
        EXPECT_EQ(installing.state(), row.expected);
    }
    Flow idle("1.2.0");
    // A report that arrives with no install running must not move the flow to restarting.
    idle.finishInstall(std::nullopt);
    idle.beginRelaunch();
    EXPECT_EQ(idle, Flow("1.2.0")) << "ignored outside an install";
}

}  // namespace
}  // namespace tolvane
