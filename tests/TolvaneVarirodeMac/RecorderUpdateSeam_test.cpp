/*
 * Covers the adapter between the update model and the recorder's screens, first as a plain mapping
 * of states and then inside a whole application model. The second test builds that model on fakes,
 * puts a release-build updater in place and demands a newer version through the seam. From then on
 * a submitted code must not leave the code screen, neither during the check nor after it has
 * failed. The check answers through the manual queue, which the test has to run itself.
 */
#include "TolvaneVarirodeMac/Update/RecorderUpdateSeam.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "TolvaneMacCore/Base/BuildMetadata.hpp"
#include "TolvaneMacCore/SelfTest/DevStandInPlatform.hpp"
#include "TolvaneVarirodeMac/Shell/CompositionRoot.hpp"
#include "tests/TolvaneVarirodeMac/ShellFakes.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane::shell_test {
namespace {

using Flow = RecorderUpdateFlow;
using State = UpdateSeam::State;

// One row for each pairing of the mapping; the contents of the release and the kind of failure
// play no part in the state expected.
TEST(RecorderUpdateSeam, EveryFlowStateHasItsOwnSeamState) {
    const std::vector<std::pair<Flow::State, State>> rows = {
        {Flow::Idle{}, State::idle},
        {Flow::Checking{}, State::checking},
        {Flow::Available{{"1.3.0", "https://example.invalid/r.zip", 1, std::string(64, 'a')}},
         State::available},
        {Flow::Failed{Flow::Failure::install}, State::failed},
        {Flow::Installing{}, State::installing},
        {Flow::Restarting{}, State::restarting},
    };
    for (const auto& [flow, seam] : rows) {
        EXPECT_EQ(RecorderUpdateSeam::stateOf(flow), seam) << static_cast<int>(seam);
    }
}

TEST(RecorderUpdateSeam, ARequiredVersionClosesTheCodeScreenThroughTheSeam) {
    const test::Sandbox sandbox;
    auto queue = std::make_shared<ManualMainQueue>();
    const std::string dev(BuildMetadata::devBundleId);
    CompositionRoot::Host host;
    host.bundleId = dev;
    host.clock = std::make_shared<QueueClock>(queue);
    host.queue = queue;
    host.tasks = std::make_shared<ManualTaskRunner>();
    host.permissions = std::make_shared<ScriptedPermissions>();
    host.workspace = std::make_shared<FakeWorkspace>();
    host.effects = std::make_shared<FakeEffects>();
    host.applicationSupport = sandbox / "support";
    host.temporaryRoot = sandbox.path();
    // The updater built along with the application is a DEV one on the same queue; setUpdater
    // below puts the release one in its place.
    host.updateParts = [queue, dev](const std::vector<std::string>& a, bool on) {
        return offlineUpdateParts(a, on, dev, queue);
    };
    const std::vector<std::string> arguments = {"app"};
    auto model = CompositionRoot::build(LaunchOptions(), DevOverrides(), arguments, host);
    ASSERT_EQ(model->flow().stage(), FlowStage::accessCode);

    // A release build checks the production catalog, which here has nothing.
    auto seam = std::make_shared<RecorderUpdateSeam>(RecorderUpdateModel::make(offlineUpdateParts(
        {"app"}, true, std::string(BuildMetadata::releaseBundleId), queue, "1.2.0")));
    model->setUpdater(seam);
    EXPECT_EQ(seam->state(), State::idle);
    EXPECT_FALSE(seam->blocksAccess());

    // The installed version is 1.2.0, so demanding 1.3.0 blocks access at once and starts the
    // check.
    seam->require("1.3.0", *model);
    EXPECT_TRUE(seam->blocksAccess());
    EXPECT_EQ(seam->state(), State::checking);
    model->submitCode(std::string(DevStandInPlatform::sessionCode));
    EXPECT_EQ(model->flow().stage(), FlowStage::accessCode) << "no redeem past a requirement";

    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The answer is posted from another thread, so the queue is run again and again with a short
    // sleep between, up to 20 seconds.
    while (seam->state() == State::checking) {
        queue->runUntilIdle();
        ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the check never answered";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // No newer version: the check fails and the requirement still holds.
    EXPECT_EQ(seam->state(), State::failed);
    EXPECT_TRUE(seam->blocksAccess());
    EXPECT_FALSE(seam->isHarness());
    EXPECT_TRUE(seam->relaunchArguments().empty());
    // Trying the code again shows that a failed check does not open the screen.
    model->submitCode(std::string(DevStandInPlatform::sessionCode));
    EXPECT_EQ(model->flow().stage(), FlowStage::accessCode);
}

}  // namespace
}  // namespace tolvane::shell_test
