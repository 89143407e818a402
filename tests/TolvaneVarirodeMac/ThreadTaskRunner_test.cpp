// The task runner on real threads: results cross to the main queue, and tearing the runner
// down stops and waits for work still running.

#include "TolvaneVarirodeMac/Flow/ThreadTaskRunner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "ShellFakes.hpp"
#include "TolvaneMacCore/Base/BuildMetadata.hpp"
#include "TolvaneMacCore/SelfTest/DevStandInPlatform.hpp"
#include "TolvaneVarirodeMac/Shell/CompositionRoot.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane::shell_test {
namespace {

using namespace std::chrono_literals;

TEST(ThreadTaskRunner, TeardownStopsAndWaitsForRunningWork) {
    std::mutex lock;
    // The _any variant is needed because only its wait takes a stop token and wakes on a stop
    // request.
    std::condition_variable_any changed;
    bool started = false;
    // Atomic because the worker writes it and the test thread reads it below without taking the
    // mutex.
    std::atomic<bool> finished{false};
    {
        // Declared in an inner scope, after the mutex, condition and flags the work refers to, so
        // the closing brace ends the runner while they still exist.
        ThreadTaskRunner runner;
        runner.start([&](std::stop_token stop) {
            std::unique_lock held(lock);
            started = true;
            changed.notify_all();
            // Waits until the runner asks it to stop; nothing else ends it.
            changed.wait(held, stop, [] { return false; });
            finished = true;
        });
        // Declared after the runner and so destroyed before it: the mutex is free again when the
        // runner's teardown begins. Were it still held, the work could not retake it to return
        // from its wait, and a teardown that waits for the work would hang.
        std::unique_lock held(lock);
        // The predicate also covers work that set the flag before this wait began.
        ASSERT_TRUE(changed.wait_for(held, 30s, [&] { return started; }));
    }
    EXPECT_TRUE(finished) << "the runner's end waited for the work";
}

TEST(ThreadTaskRunner, RedeemResultReachesTheFlowThroughTheMainQueue) {
    const test::Sandbox sandbox;
    // The clock, the host and the update parts share this one queue, which the loop below runs by
    // hand on the test thread.
    auto queue = std::make_shared<ManualMainQueue>();
    CompositionRoot::Host host;
    host.bundleId = std::string(BuildMetadata::devBundleId);
    host.clock = std::make_shared<QueueClock>(queue);
    host.queue = queue;
    host.tasks = std::make_shared<ThreadTaskRunner>();
    host.permissions = std::make_shared<ScriptedPermissions>();
    host.workspace = std::make_shared<FakeWorkspace>();
    host.effects = std::make_shared<FakeEffects>();
    host.updateParts = [queue = host.queue, id = std::string(BuildMetadata::devBundleId)](
                           const std::vector<std::string>& a, bool on) {
        return offlineUpdateParts(a, on, id, queue);
    };
    host.applicationSupport = sandbox / "support";
    host.temporaryRoot = sandbox.path();
    const std::vector<std::string> arguments = {"app"};
    auto model = CompositionRoot::build(LaunchOptions(), DevOverrides(), arguments, host);
    model->send(flow_event::CodeSubmitted{std::string(DevStandInPlatform::sessionCode)});
    // Real time, not the host's queue-driven clock, so a result that never arrives ends the loop
    // after 30 s.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (model->flow().stage() == FlowStage::accessCode &&
           std::chrono::steady_clock::now() < deadline) {
        // A pass that returns 0 sleeps 1 ms, leaving the worker time to post instead of spinning.
        if (queue->runUntilIdle() == 0) std::this_thread::sleep_for(1ms);
    }
    // The loop also ends on the deadline; the stage tells the two apart.
    EXPECT_EQ(model->flow().stage(), FlowStage::briefing);
}

}  // namespace
}  // namespace tolvane::shell_test
