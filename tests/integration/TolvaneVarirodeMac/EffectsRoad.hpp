#pragma once

// A flow model over the real platform client, a real game delivery and the guide, game and send
// effects, against a loopback platform of its own loaded with the self-test codes ("0NB0RD" an
// onboarding with the guide video, "SESS10" a session with a private game build). Work runs on
// real threads; the test thread pumps the main queue and moves its virtual time along, so
// delayed posts (the ticker, the guide's refresh poll) come due.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HostKit/Crypto/UUID.hpp"
#include "HostKit/Dispatch/ManualMainQueue.hpp"
#include "HostKit/Dispatch/Sleeper.hpp"
#include "HostKit/Net/HttpSession.hpp"
#include "TolvaneCore/JSONValue.hpp"
#include "TolvaneCore/SystemTimeSource.hpp"
#include "TolvaneMacCore/BuildMetadata.hpp"
#include "TolvaneMacPlatform/Delivery/MacClipStore.hpp"
#include "TolvaneMacPlatform/Game/GameDelivery.hpp"
#include "TolvaneMacPlatform/Game/GameStore.hpp"
#include "TolvaneMacPlatform/Game/GuideFetcher.hpp"
#include "TolvaneMacPlatform/Game/LaunchServicesLauncher.hpp"
#include "TolvaneMacPlatform/Game/MacGameInstaller.hpp"
#include "TolvaneMacPlatform/Platform/MacPlatformConfiguration.hpp"
#include "TolvaneMacPlatform/Platform/MacVarirodePlatform.hpp"
#include "TolvaneVarirodeMac/Effects/GameDeliveryEffects.hpp"
#include "TolvaneVarirodeMac/Effects/GuideDownloadEffect.hpp"
#include "TolvaneVarirodeMac/Effects/SendEffect.hpp"
#include "TolvaneVarirodeMac/Flow/FlowModel.hpp"
#include "TolvaneVarirodeMac/Flow/ThreadTaskRunner.hpp"
#include "tests/TolvaneMacPlatform/GameTestBundles.hpp"
#include "tests/TolvaneVarirodeMac/ShellFakes.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/LocalPlatformProcess.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane::shell_test {

using namespace std::chrono_literals;

class EffectsRoad {
public:
    // Publishes `archive` as every code's private game build and loads the self-test codes.
    explicit EffectsRoad(const std::string& archive = test::gameArchive(),
                         std::int64_t unpackedBytes = test::unpackedSize(),
                         GuideDownloadEffect::Options guideOptions = {}) {
        HttpRequest load;
        load.method = "POST";
        load.url = server.baseURL() +
                   "/_control/scenario/selftest?executable=Tiny%20Game.app&bundleId=" +
                   std::string(bundleId) + "&unpackedBytes=" + std::to_string(unpackedBytes);
        load.body = archive;
        load.headers = {{"Content-Type", "application/zip"}};
        load.totalTimeout = 60s;
        const HttpResponse loaded = HttpSession::make()->perform(load);
        EXPECT_EQ(loaded.status, 200) << loaded.body;

        const std::string devBundle(BuildMetadata::devBundleId);
        clips =
            std::make_shared<MacClipStore>(store, std::make_shared<SystemTimeSource>(), devBundle);
        const MacPlatformConfiguration configuration(MacEndpoint{MacEndpoint::Local{server.port()}},
                                                     UUID::random().string(),
                                                     std::string(BuildMetadata::version), 12, "en",
                                                     server.port(), false, sandbox / "Feedback");
        // Retry waits of the send return at once: no test waits real seconds.
        platform = MacVarirodePlatform::make(configuration, clips, devBundle, nullptr, true,
                                             std::nullopt, sendSleeper);
        gameStore = std::make_shared<GameStore>(sandbox / "support", devBundle);
        auto installer = std::make_shared<MacGameInstaller>(
            devBundle, gameStore, std::make_shared<LaunchServicesLauncher>());
        delivery = std::make_shared<GameDelivery>(installer, platform);

        FlowModel::Services s;
        s.isDev = true;
        s.endpoint = MacEndpoint{MacEndpoint::Local{server.port()}};
        s.store = store;
        s.clips = clips;
        s.platform = platform;
        s.delivery = delivery;
        s.clock = std::make_shared<QueueClock>(queue);
        s.guideDirectory = guideDirectory;
        s.queue = queue;
        s.tasks = std::make_shared<ThreadTaskRunner>();
        s.permissions = std::make_shared<ScriptedPermissions>();
        s.workspace = std::make_shared<FakeWorkspace>();
        guide = std::make_shared<GuideDownloadEffect>(std::move(guideOptions));
        GameDeliveryEffects::Options gameOptions;
        gameOptions.retrySleeper = std::make_shared<FakeSleeper>();
        game = std::make_shared<GameDeliveryEffects>(gameOptions);
        send = std::make_shared<SendEffect>();
        ComposedShellEffects::Parts parts;
        parts.guide = guide;
        parts.game = game;
        parts.send = send;
        s.effects = std::make_shared<ComposedShellEffects>(parts);
        model = std::make_unique<FlowModel>(
            std::move(s), PermissionSnapshot{true, MicrophoneState::authorized}, 3);
        model->eventObserver = [this](const FlowEvent& event) { events.push_back(event); };
    }

    // Pumps the main queue, 10 ms of virtual time a round, until `done` holds; false when it
    // does not within `limit` of real time.
    template <typename Done>
    bool pumpUntil(Done done, std::chrono::milliseconds limit = 60s) {
        bool first = true;
        return test::pumpUntil(
            [&] {
                if (!first) queue->advance(10ms);
                first = false;
                queue->runUntilIdle();
            },
            done, limit);
    }

    // The first event of type E the flow heard, waited for; none when it did not come.
    template <typename E>
    std::optional<E> waitFor(std::chrono::milliseconds limit = 60s) {
        std::optional<E> found;
        pumpUntil(
            [&] {
                for (const auto& event : events) {
                    if (const auto* e = std::get_if<E>(&event)) {
                        found = *e;
                        return true;
                    }
                }
                return false;
            },
            limit);
        return found;
    }

    template <typename E>
    std::size_t count() const {
        std::size_t n = 0;
        for (const auto& event : events) n += std::holds_alternative<E>(event) ? 1 : 0;
        return n;
    }

    // Redeems `code` through the flow and gives every consent it asks for.
    void redeem(const std::string& code) {
        model->send(flow_event::CodeSubmitted{code});
        ASSERT_TRUE(pumpUntil([&] { return !model->flow().isRedeeming(); }));
        if (model->flow().stage() == FlowStage::consent) {
            for (const auto& box : model->flow().session()->consent->boxes)
                model->send(flow_event::ConsentToggled{box.id, true});
            model->send(flow_event::ConsentSubmitted{});
            ASSERT_TRUE(pumpUntil([&] { return !model->flow().isConfirmingConsent(); }));
        }
        ASSERT_TRUE(model->flow().session().has_value());
    }

    static constexpr std::string_view bundleId = "com.example.tinygame";

    test::Sandbox sandbox;
    test::LocalPlatformProcess server;
    RecordingStore store{sandbox / "App" / "Sessions"};
    std::filesystem::path guideDirectory = sandbox / "tmp" / "tolvane-guide-1";
    std::shared_ptr<MacClipStore> clips;
    // The send's retry waits; a test may act through its onSleep (set before the send).
    std::shared_ptr<FakeSleeper> sendSleeper = std::make_shared<FakeSleeper>();
    std::shared_ptr<MacVarirodePlatform> platform;
    std::shared_ptr<GameStore> gameStore;
    std::shared_ptr<GameDelivery> delivery;
    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<GuideDownloadEffect> guide;
    std::shared_ptr<GameDeliveryEffects> game;
    std::shared_ptr<SendEffect> send;
    std::unique_ptr<FlowModel> model;
    std::vector<FlowEvent> events;
};

}  // namespace tolvane::shell_test
