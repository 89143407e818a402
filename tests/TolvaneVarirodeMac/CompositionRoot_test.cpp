// The composition root by bundle identifier and arguments: which platform client, sessions
// folder, countdown and first stage the process gets, and the quit path of the shell around it.

#include "TolvaneVarirodeMac/Shell/CompositionRoot.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ShellFakes.hpp"
#include "TolvaneMacCore/Base/BuildMetadata.hpp"
#include "TolvaneMacCore/Base/MacPaths.hpp"
#include "TolvaneMacCore/SelfTest/DevStandInPlatform.hpp"
#include "TolvaneMacPlatform/Platform/MacVarirodePlatform.hpp"
#include "TolvaneVarirodeMac/Shell/ApplicationShell.hpp"
#include "tests/TolvaneMacCore/FlowFixtures.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane::shell_test {
namespace {

using namespace std::chrono_literals;
namespace ev = flow_event;

// Runs CompositionRoot::build with hand-driven fakes in its own sandbox. The fakes stay reachable
// as members, so a test first builds the model and then moves it along with settle() or
// queue->advance. The clock and the offline update parts share the one queue, so they follow the
// same time.
struct Built {
    test::Sandbox sandbox;
    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<ManualTaskRunner> tasks = std::make_shared<ManualTaskRunner>();
    std::shared_ptr<ScriptedPermissions> permissions = std::make_shared<ScriptedPermissions>();
    // Declared last, so it is destroyed first, while the sandbox and the fakes still exist. A test
    // may move it out, as the quit test does; after that this pointer is null.
    std::unique_ptr<FlowModel> model;

    // `supportBelow` is the support folder relative to the sandbox. Giving it also writes a plain
    // file named "blocked", so "blocked/support" has a file for its parent and cannot be created.
    Built(const std::optional<std::string>& bundleId, std::vector<std::string> arguments,
          PermissionSnapshot start = {true, MicrophoneState::authorized},
          std::optional<std::string> supportBelow = std::nullopt) {
        permissions->state = start;
        CompositionRoot::Host host;
        host.bundleId = bundleId;
        host.clock = std::make_shared<QueueClock>(queue);
        host.queue = queue;
        host.tasks = tasks;
        host.permissions = permissions;
        host.workspace = std::make_shared<FakeWorkspace>();
        host.effects = std::make_shared<FakeEffects>();
        // Captures by value, because the callable can be called after this constructor has
        // returned. A bundle without an identifier becomes an empty string here, while
        // host.bundleId keeps the nullopt.
        host.updateParts = [queue = host.queue, id = bundleId.value_or(std::string())](
                               const std::vector<std::string>& a, bool on) {
            return offlineUpdateParts(a, on, id, queue);
        };
        host.applicationSupport = sandbox / supportBelow.value_or("support");
        host.temporaryRoot = sandbox / "tmp";
        std::filesystem::create_directories(sandbox / "tmp");
        if (supportBelow) sandbox.write("blocked", "a file where a folder should be");
        // Process arguments begin with the program's name; without this entry the first option
        // would stand in its place.
        arguments.insert(arguments.begin(), "app");
        model = CompositionRoot::build(LaunchOptions::fromProcessArguments(arguments),
                                       DevOverrides(arguments), arguments, host);
    }
    // A task that runs skips the queue for that pass, so the queue is drained only once no task is
    // left. The loop ends when one pass finds both idle, because either can give work to the
    // other.
    void settle() {
        while (tasks->runOne() || queue->runUntilIdle() > 0) {
        }
    }
};

TEST(CompositionRoot, PlatformFolderAndCountdownFollowTheBuild) {
    const std::string release(BuildMetadata::releaseBundleId);
    const std::string dev(BuildMetadata::devBundleId);
    // Both builds get this same list, so the difference between 3 and 7 seconds, and between the
    // two session folders, comes from the bundle identifier alone.
    const std::vector<std::string> devOptions = {"--sessions-root", "/elsewhere/sessions",
                                                 "--dev-countdown-seconds", "7"};
    {
        // A release build ignores every DEV option.
        Built b(release, devOptions);
        EXPECT_FALSE(b.model->isDev());
        EXPECT_EQ(b.model->endpoint(), MacEndpoint{MacEndpoint::Production{}});
        EXPECT_NE(b.model->realPlatform(), nullptr);
        EXPECT_NE(b.model->delivery(), nullptr);
        EXPECT_EQ(b.model->store()->root, MacPaths(release, b.sandbox / "support").sessions());
        EXPECT_EQ(b.model->flow().countdownSeconds(), 3);
        EXPECT_NE(b.model->feedback().platform, nullptr);
    }
    {
        // DEV without a local platform: the built-in one, the given sessions root and countdown,
        // no delivery and no feedback platform.
        Built b(dev, devOptions);
        EXPECT_TRUE(b.model->isDev());
        EXPECT_NE(std::dynamic_pointer_cast<DevStandInPlatform>(b.model->platform()), nullptr);
        EXPECT_EQ(b.model->delivery(), nullptr);
        EXPECT_EQ(b.model->store()->root, "/elsewhere/sessions");
        EXPECT_EQ(b.model->flow().countdownSeconds(), 7);
        EXPECT_EQ(b.model->feedback().platform, nullptr);
    }
    {
        // DEV against a local platform keeps recordings under Application Support.
        auto options = devOptions;
        // The sessions root is still among the options here, so the folder checked below shows
        // that the local platform outranks it.
        options.push_back("--local-platform=8123");
        Built b(dev, options);
        EXPECT_EQ(b.model->endpoint(), MacEndpoint{MacEndpoint::Local{8123}});
        EXPECT_NE(b.model->realPlatform(), nullptr);
        EXPECT_EQ(b.model->store()->root, MacPaths(dev, b.sandbox / "support").sessions());
    }
}

TEST(CompositionRoot, UnknownBuildOrUnwritableSupportGetsTheUnavailablePlatform) {
    // A null realPlatform() alone would not tell this case from the built-in DEV platform, so a
    // code is submitted too: the flow must stay on the code stage and show the unavailable notice.
    const auto redeemFails = [](Built& b) {
        EXPECT_EQ(b.model->realPlatform(), nullptr);
        EXPECT_EQ(b.model->delivery(), nullptr);
        b.model->send(ev::CodeSubmitted{"QZR418"});
        b.settle();
        EXPECT_EQ(b.model->flow().stage(), FlowStage::accessCode);
        EXPECT_EQ(b.model->flow().banner(), RecorderFlow::notice(PlatformError::unavailable()));
    };
    {
        Built b(std::string("org.example.stranger"), {});
        EXPECT_EQ(b.model->endpoint(), MacEndpoint{MacEndpoint::None{}});
        redeemFails(b);
    }
    {
        Built b(std::nullopt, {});
        redeemFails(b);
    }
    {
        // The install identifier cannot be written: the flow still comes up.
        Built b(std::string(BuildMetadata::releaseBundleId), {},
                {true, MicrophoneState::authorized}, "blocked/support");
        // The endpoint follows the identifier even when the support folder fails; only the
        // platform client is replaced.
        EXPECT_EQ(b.model->endpoint(), MacEndpoint{MacEndpoint::Production{}});
        redeemFails(b);
    }
}

TEST(CompositionRoot, FirstStageFollowsThePermissions) {
    Built granted(std::string(BuildMetadata::devBundleId), {});
    // Read without settle(): the first stage is set while the model is built, and the single entry
    // shows that no other stage came before it.
    EXPECT_EQ(granted.model->stageLog(), std::vector<FlowStage>{FlowStage::accessCode});
    Built missing(std::string(BuildMetadata::devBundleId), {},
                  {false, MicrophoneState::authorized});
    EXPECT_EQ(missing.model->stageLog(), std::vector<FlowStage>{FlowStage::permissions});
    EXPECT_EQ(missing.model->snapshot(), (PermissionSnapshot{false, MicrophoneState::authorized}));
}

TEST(ApplicationShell, QuitWhileRecordingWaitsForTheRecordingThenEnds) {
    Built b(std::string(BuildMetadata::devBundleId), {});
    std::vector<int> finished;
    // Taken before the move below, which gives the model to the shell. The pointer is good only as
    // long as the shell keeps the model.
    FlowModel* model = b.model.get();
    ApplicationShell shell(std::move(b.model), [&](int status) { finished.push_back(status); });
    shell.start();
    b.settle();

    model->send(ev::CodeSubmitted{std::string(DevStandInPlatform::sessionCode)});
    b.settle();
    model->send(ev::BriefingAccepted{});
    model->send(ev::GameChosen{GameChoice{4242, "com.example.game", "Game", std::nullopt}});
    model->send(ev::StartPressed{});
    // The recording starts only after the countdown, so 3.5 seconds have to outlast it; the
    // assertion below stops the test if they do not.
    b.queue->advance(3'500ms);
    b.settle();
    ASSERT_EQ(model->flow().stage(), FlowStage::recording);

    // The fake capture answers the stop later; until then the quit waits and refuses more.
    EXPECT_TRUE(shell.requestQuit());
    EXPECT_TRUE(shell.isFinalizing());
    EXPECT_FALSE(shell.requestQuit());
    EXPECT_TRUE(finished.empty());
    // Two steps of 200 ms: after the first the recording must be gone, after the second the shell
    // must have ended exactly once, with status 0.
    b.queue->advance(200ms);
    b.settle();
    EXPECT_FALSE(model->flow().hasRecording());
    b.queue->advance(200ms);
    b.settle();
    EXPECT_EQ(finished, std::vector<int>{0});
}

}  // namespace
}  // namespace tolvane::shell_test
