// The game delivery and send effects of the shell over a manual task runner and main queue.

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "ShellFakes.hpp"
#include "TolvaneMacCore/Base/BuildMetadata.hpp"
#include "TolvaneMacCore/SelfTest/DevStandInPlatform.hpp"
#include "TolvaneMacPlatform/Game/GameDelivery.hpp"
#include "TolvaneMacPlatform/Game/GameStore.hpp"
#include "TolvaneMacPlatform/Game/LaunchServicesLauncher.hpp"
#include "TolvaneVarirodeMac/Effects/GameDeliveryEffects.hpp"
#include "TolvaneVarirodeMac/Effects/SendEffect.hpp"
#include "tests/TolvaneMacCore/FlowFixtures.hpp"
#include "tests/support/Sandbox.hpp"

// The game delivery effects over a manual task runner and main queue: what waits for what
// (installs, releases, the quit), the install screen's download state, the answers given
// without a delivery, and how a quit that cannot remove the copy is bounded.

namespace tolvane::shell_test {
namespace {

using namespace std::chrono_literals;
namespace ev = flow_event;
using Kind = GameFailure::Kind;

// Grants nothing: an install that gets as far as asking fails as offline.
class OfflineSource final : public GamePackageSource {
public:
    std::optional<GameGrant> currentGrant() override { throw PlatformError::offline(); }
    void reportInstalled() override {}
};

struct Road {
    // With `withDelivery` a real delivery coordinator over an empty store in the sandbox.
    explicit Road(bool withDelivery = true,
                  SessionParameters session = flow_test::withPackage(flow_test::readySession())) {
        FlowModel::Services s;
        s.isDev = true;
        s.endpoint = MacEndpoint{MacEndpoint::StandIn{}};
        s.platform = std::make_shared<OneSessionPlatform>(std::move(session));
        if (withDelivery) {
            const std::string bundleId(BuildMetadata::devBundleId);
            auto store = std::make_shared<GameStore>(sandbox / "support", bundleId);
            auto installer = std::make_shared<MacGameInstaller>(
                bundleId, store, std::make_shared<LaunchServicesLauncher>());
            s.delivery =
                std::make_shared<GameDelivery>(installer, std::make_shared<OfflineSource>());
        }
        s.clock = std::make_shared<QueueClock>(queue);
        s.queue = queue;
        s.tasks = tasks;
        s.permissions = std::make_shared<ScriptedPermissions>();
        s.workspace = std::make_shared<FakeWorkspace>();
        GameDeliveryEffects::Options options;
        options.retrySleeper = std::make_shared<FakeSleeper>();
        game = std::make_shared<GameDeliveryEffects>(options);
        ComposedShellEffects::Parts parts;
        parts.game = game;
        s.effects = std::make_shared<ComposedShellEffects>(parts);
        model = std::make_unique<FlowModel>(std::move(s), flow_test::granted(), 3);
        model->eventObserver = [this](const FlowEvent& event) { events.push_back(event); };
    }

    // The names of the game events the flow heard since the last call.
    std::vector<std::string> heard() {
        std::vector<std::string> names;
        for (const auto& event : events) {
            if (std::holds_alternative<ev::InstallFailed>(event)) {
                names.push_back("installFailed " +
                                std::get<ev::InstallFailed>(event).failure.description());
            } else if (std::holds_alternative<ev::InstallSucceeded>(event) ||
                       std::holds_alternative<ev::LaunchFailed>(event) ||
                       std::holds_alternative<ev::GameLaunched>(event) ||
                       std::holds_alternative<ev::GameCleanupFailed>(event)) {
                names.push_back(std::string(name(event)));
                if (std::holds_alternative<ev::LaunchFailed>(event))
                    names.back() += " " + std::get<ev::LaunchFailed>(event).failure.description();
            }
        }
        events.clear();
        return names;
    }

    // The flow on its install step, the effect asked for by pressing install.
    void pressInstall() {
        model->send(ev::CodeSubmitted{"abc-123"});
        while (tasks->runOne() || queue->runUntilIdle() > 0) {
        }
        model->send(ev::BriefingAccepted{});
        ASSERT_EQ(model->flow().stage(), FlowStage::install);
        model->send(ev::InstallPressed{});
        ASSERT_EQ(model->flow().installStep(), InstallStep::installing);
        events.clear();
    }

    test::Sandbox sandbox;
    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<ManualTaskRunner> tasks = std::make_shared<ManualTaskRunner>();
    std::shared_ptr<GameDeliveryEffects> game;
    std::unique_ptr<FlowModel> model;
    std::vector<FlowEvent> events;
};

const GameScope scope{"part-1", std::string("rc-1")};

TEST(GameDeliveryEffects, InstallsAndReleasesWaitForOneAnotherInTheirOrder) {
    Road road;
    FlowModel& model = *road.model;
    road.game->installGame(model, flow_test::package(), scope);
    road.game->cancelInstall(model);
    road.game->releaseGame(model);
    road.game->releaseGame(model);
    // Only the install runs: the first release waits for it, the second for the first.
    ASSERT_EQ(road.tasks->pending(), 1u);
    bool released = false;
    road.game->afterRelease(model, [&] { released = true; });
    ASSERT_TRUE(road.tasks->runOne());
    EXPECT_EQ(road.tasks->pending(), 0u) << "nothing starts before the install's result is applied";
    road.queue->runUntilIdle();
    // The delivery asks for the grant before it looks at the cancel; the source's answer wins.
    EXPECT_EQ(road.heard(), std::vector<std::string>{"installFailed platform(offline)"});
    ASSERT_EQ(road.tasks->pending(), 1u) << "the first release, after the cancelled install";

    // An install asked for now waits for both releases.
    road.game->installGame(model, flow_test::package(), scope);
    ASSERT_TRUE(road.tasks->runOne());
    road.queue->runUntilIdle();
    ASSERT_EQ(road.tasks->pending(), 1u) << "the second release";
    EXPECT_FALSE(released);
    ASSERT_TRUE(road.tasks->runOne());
    road.queue->runUntilIdle();
    EXPECT_TRUE(released) << "afterRelease waits for the last release pending when asked";
    EXPECT_TRUE(road.heard().empty()) << "releases with nothing to remove stay silent";
    ASSERT_EQ(road.tasks->pending(), 1u) << "now the install";
    ASSERT_TRUE(road.tasks->runOne());
    road.queue->runUntilIdle();
    EXPECT_EQ(road.heard(), std::vector<std::string>{"installFailed platform(offline)"});
    EXPECT_FALSE(model.gameCleanupFailed());
}

TEST(GameDeliveryEffects, QuitCancelsTheInstallWaitsAndIsAnsweredOnceForEveryCaller) {
    Road road;
    FlowModel& model = *road.model;
    road.game->installGame(model, flow_test::package(), scope);
    std::vector<bool> answers;
    road.game->releaseGameForQuit(model, [&](bool mayQuit) { answers.push_back(mayQuit); });
    road.game->releaseGameForQuit(model, [&](bool mayQuit) { answers.push_back(mayQuit); });
    ASSERT_EQ(road.tasks->pending(), 1u);
    ASSERT_TRUE(road.tasks->runOne());
    road.queue->runUntilIdle();
    EXPECT_EQ(road.heard(), std::vector<std::string>{"installFailed platform(offline)"});
    EXPECT_TRUE(answers.empty()) << "the removal comes after the install";
    ASSERT_EQ(road.tasks->pending(), 1u) << "one removal for both callers";
    ASSERT_TRUE(road.tasks->runOne());
    road.queue->runUntilIdle();
    EXPECT_EQ(answers, (std::vector<bool>{true, true}));
    EXPECT_EQ(road.tasks->pending(), 0u);
    // The limit's timer finds the quit answered and changes nothing.
    road.queue->advance(30s);
    EXPECT_EQ(answers.size(), 2u);
}

TEST(GameDeliveryEffects, AQuitWhoseRemovalDoesNotEndIsBoundedAndThenLetGo) {
    Road road;
    FlowModel& model = *road.model;
    std::vector<bool> answers;
    const auto quit = [&] {
        road.game->releaseGameForQuit(model, [&](bool mayQuit) { answers.push_back(mayQuit); });
    };
    quit();
    ASSERT_EQ(road.tasks->pending(), 1u) << "the removal, which this test never lets finish";
    road.queue->advance(19'999ms);
    EXPECT_TRUE(answers.empty());
    road.queue->advance(1ms);
    EXPECT_EQ(answers, std::vector<bool>{false}) << "the first quit is refused at the limit";

    // The next quit joins the removal still running instead of starting another one, and is
    // let go at its limit: the copy is left for the next start's sweep.
    quit();
    EXPECT_EQ(road.tasks->pending(), 1u);
    road.queue->advance(20s);
    EXPECT_EQ(answers, (std::vector<bool>{false, true}));

    // The removal ends at last: nobody is answered twice, and a later quit starts afresh.
    ASSERT_TRUE(road.tasks->runOne());
    road.queue->runUntilIdle();
    EXPECT_EQ(answers.size(), 2u);
    quit();
    ASSERT_TRUE(road.tasks->runOne());
    road.queue->runUntilIdle();
    EXPECT_EQ(answers, (std::vector<bool>{false, true, true}));
}

TEST(GameDeliveryEffects, AnswersAtOnceWhatCannotBeDone) {
    Road road(false, flow_test::readySession());  // no delivery, the built-in kind of platform
    FlowModel& model = *road.model;
    road.game->installGame(model, flow_test::package(), scope);
    road.game->installGame(model, std::nullopt, scope);
    road.game->launchGame(model, "Example Game", scope);
    road.game->confirmSteamInstall(model);
    std::optional<bool> answer;
    road.game->releaseGameForQuit(model, [&](bool mayQuit) { answer = mayQuit; });
    EXPECT_EQ(road.heard(),
              (std::vector<std::string>{"installFailed archiveInvalid",
                                        "installFailed archiveInvalid", "launchFailed launchFailed",
                                        "installFailed platform(unavailable)"}));
    EXPECT_EQ(answer, std::optional<bool>(true));

    Road withDelivery;
    withDelivery.game->installGame(*withDelivery.model, flow_test::package(), std::nullopt);
    withDelivery.game->launchGame(*withDelivery.model, "Example Game", std::nullopt);
    EXPECT_EQ(withDelivery.heard(), (std::vector<std::string>{"installFailed archiveInvalid",
                                                              "launchFailed launchFailed"}));
    EXPECT_EQ(withDelivery.tasks->pending(), 0u) << "the delivery is never reached";
}

TEST(GameDeliveryEffects, DownloadReportsShapeTheInstallScreensState) {
    Road road;
    road.pressInstall();
    FlowModel& model = *road.model;
    EXPECT_EQ(model.installStatus().totalBytes, flow_test::package().bytes);
    using Status = GameInstallStatus;
    using Retry = Status::Retry;
    struct Step {
        const char* what;
        std::optional<GameDownloadProgress> progress;
        std::optional<GameRetryNotice> notice;
        Status expected;
    };
    const std::vector<Step> steps = {
        {"half way", GameDownloadProgress{52'428'800, 104'857'600, 2'000'000}, std::nullopt,
         Status{52'428'800, 104'857'600, 2'000'000, false, std::nullopt}},
        {"all received: verifying", GameDownloadProgress{104'857'600, 104'857'600, 1'000'000},
         std::nullopt, Status{104'857'600, 104'857'600, 1'000'000, true, std::nullopt}},
        {"a retry rounds its wait up and keeps the total", std::nullopt,
         GameRetryNotice{1, 3, 12.2, true},
         Status{0, 104'857'600, 0, false, Retry{1, 3, 13, true}}},
        {"a late report of the failed attempt is ignored",
         GameDownloadProgress{60'000'000, 104'857'600, 1'000'000}, std::nullopt,
         Status{0, 104'857'600, 0, false, Retry{1, 3, 13, true}}},
        {"the new attempt's first report clears the retry", GameDownloadProgress{0, 104'857'600, 0},
         std::nullopt, Status{0, 104'857'600, 0, false, std::nullopt}},
    };
    for (const auto& step : steps) {
        if (step.progress) GameDeliveryEffects::applyProgress(model, *step.progress);
        if (step.notice) GameDeliveryEffects::applyRetry(model, *step.notice);
        EXPECT_EQ(model.installStatus(), step.expected) << step.what;
    }

    // Once the install step has moved on, reports change nothing.
    road.game->cancelInstall(model);
    while (road.tasks->runOne() || road.queue->runUntilIdle() > 0) {
    }
    ASSERT_NE(model.flow().installStep(), InstallStep::installing);
    const Status before = model.installStatus();
    GameDeliveryEffects::applyProgress(model, GameDownloadProgress{1, 2, 3});
    GameDeliveryEffects::applyRetry(model, GameRetryNotice{2, 3, 10, false});
    EXPECT_EQ(model.installStatus(), before);
}

}  // namespace
}  // namespace tolvane::shell_test

// The send effect with the DEV build's built-in platform, which cannot send: the flow hears
// sendFailed(unavailable) within the effect run, and no work is started.

namespace tolvane::shell_test {
namespace {

namespace ev = flow_event;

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
            while (tasks->runOne() || queue->runUntilIdle() > 0) {
            }
            ASSERT_TRUE(model.flow().session().has_value());
        }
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
