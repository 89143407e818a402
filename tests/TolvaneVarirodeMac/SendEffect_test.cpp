// The send effect with the DEV build's built-in platform, which cannot send: the flow hears
// sendFailed(unavailable) within the effect run, and no work is started.

#include "TolvaneVarirodeMac/SendEffect.hpp"

#include <gtest/gtest.h>

#include "ShellFakes.hpp"
#include "TolvaneMacCore/BuildMetadata.hpp"
#include "TolvaneMacCore/DevStandInPlatform.hpp"
#include "tests/TolvaneMacCore/FlowFixtures.hpp"

namespace tolvane::shell_test {
namespace {

namespace ev = flow_event;

// Calls the send effect through a flow model whose task runner and main queue are stepped by hand,
// so that any work it started would stay visible as pending. The same model is asked twice, first
// without a session and then after a submitted code has been redeemed. Both times a single failure
// event must reach the observer before the call returns, with neither runner nor queue stepped in
// between.
TEST(SendEffect, TheBuiltInPlatformCannotSendAndSaysSoAtOnce) {
    auto queue = std::make_shared<ManualMainQueue>();
    auto tasks = std::make_shared<ManualTaskRunner>();
    FlowModel::Services s;
    s.isDev = true;
    s.endpoint = MacEndpoint{MacEndpoint::StandIn{}};
    s.platform = std::make_shared<DevStandInPlatform>(
        DevStandInPlatform::make(std::string(BuildMetadata::devBundleId), DevOverrides()).value());
    s.clock = std::make_shared<QueueClock>(queue);
    s.queue = queue;
    s.tasks = tasks;
    s.permissions = std::make_shared<ScriptedPermissions>();
    s.workspace = std::make_shared<FakeWorkspace>();
    const auto send = std::make_shared<SendEffect>();
    ComposedShellEffects::Parts parts;
    parts.send = send;
    s.effects = std::make_shared<ComposedShellEffects>(parts);
    FlowModel model(std::move(s), flow_test::granted(), 3);
    std::vector<FlowEvent> events;
    model.eventObserver = [&](const FlowEvent& event) { events.push_back(event); };

    // Before any session, then with one of the built-in platform.
    for (const bool redeemed : {false, true}) {
        if (redeemed) {
            model.send(ev::CodeSubmitted{std::string(DevStandInPlatform::sessionCode)});
            // Runs waiting tasks first and turns to the queue only when none is left, since either
            // may feed the other; the loop ends once both are idle.
            while (tasks->runOne() || queue->runUntilIdle() > 0) {
            }
            ASSERT_TRUE(model.flow().session().has_value());
        }
        // Drops the events that redeeming the code produced, so the count below covers the send
        // alone.
        events.clear();
        send->sendRecordings(model);
        ASSERT_EQ(events.size(), 1u) << redeemed;
        ASSERT_TRUE(std::holds_alternative<ev::SendFailed>(events[0]));
        EXPECT_EQ(std::get<ev::SendFailed>(events[0]).error, PlatformError::unavailable());
        EXPECT_EQ(tasks->pending(), 0u) << "nothing reaches the network";
    }
}

}  // namespace
}  // namespace tolvane::shell_test
