#pragma once

// A flow model over the real platform client, a real game delivery and the guide, game and send
// effects, against a loopback platform of its own loaded with the self-test codes ("0NB0RD" an
// onboarding with the guide video, "SESS10" a session with a private game build). Work runs on
// real threads; the test thread pumps the main queue and moves its virtual time along, so
// delayed posts (the ticker, the guide's refresh poll) come due.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "HostKit/Crypto/UUID.hpp"
#include "HostKit/Dispatch/ManualMainQueue.hpp"
#include "HostKit/Dispatch/Sleeper.hpp"
#include "HostKit/Net/HttpSession.hpp"
#include "TolvaneCore/Base/SystemTimeSource.hpp"
#include "TolvaneCore/Json/JSONValue.hpp"
#include "TolvaneMacCore/Base/BuildMetadata.hpp"
#include "TolvaneMacCore/Recording/RecordingReport.hpp"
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

// Loads the self-test codes into the loopback platform, with `archive` as every code's private
// game build.
inline void loadSelfTestScenario(const test::LocalPlatformProcess& server,
                                 const std::string& archive, std::int64_t unpackedBytes,
                                 std::string_view bundleId) {
    HttpRequest load;
    load.method = "POST";
    load.url =
        server.baseURL() +
        "/_control/scenario/selftest?executable=Tiny%20Game.app&bundleId=" + std::string(bundleId) +
        "&unpackedBytes=" + std::to_string(unpackedBytes);
    load.body = archive;
    load.headers = {{"Content-Type", "application/zip"}};
    load.totalTimeout = 60s;
    const HttpResponse loaded = HttpSession::make()->perform(load);
    EXPECT_EQ(loaded.status, 200) << loaded.body;
}

// The recorder as the application composes it, without its window, on the folders under `root`
// and against the platform on `port`: the real platform client, game delivery and the guide,
// game and send effects under a flow model.
class FlowRoad {
public:
    FlowRoad(int port, const std::filesystem::path& root, const std::string& installId,
             std::shared_ptr<FakeSleeper> retrySleeper = std::make_shared<FakeSleeper>(),
             GuideDownloadEffect::Options guideOptions = {})
        : store(root / "App" / "Sessions"),
          guideDirectory(root / "tmp" / "tolvane-guide-1"),
          sendSleeper(std::move(retrySleeper)) {
        const std::string devBundle(BuildMetadata::devBundleId);
        clips =
            std::make_shared<MacClipStore>(store, std::make_shared<SystemTimeSource>(), devBundle);
        const MacPlatformConfiguration configuration(MacEndpoint{MacEndpoint::Local{port}},
                                                     installId, std::string(BuildMetadata::version),
                                                     12, "en", port, false, root / "Feedback");
        // Retry waits of the send return at once: no test waits real seconds.
        platform = MacVarirodePlatform::make(configuration, clips, devBundle, nullptr, true,
                                             std::nullopt, sendSleeper);
        gameStore = std::make_shared<GameStore>(root / "support", devBundle);
        auto installer = std::make_shared<MacGameInstaller>(
            devBundle, gameStore, std::make_shared<LaunchServicesLauncher>());
        delivery = std::make_shared<GameDelivery>(installer, platform);

        FlowModel::Services s;
        s.isDev = true;
        s.endpoint = MacEndpoint{MacEndpoint::Local{port}};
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

    // Enters `code` through the flow and gives every consent it asks for; false when the flow
    // holds no session after it.
    bool enterCode(const std::string& code, std::chrono::milliseconds limit = 60s) {
        model->send(flow_event::CodeSubmitted{code});
        if (!pumpUntil([&] { return !model->flow().isRedeeming(); }, limit)) return false;
        if (model->flow().stage() == FlowStage::consent) {
            for (const auto& box : model->flow().session()->consent->boxes)
                model->send(flow_event::ConsentToggled{box.id, true});
            model->send(flow_event::ConsentSubmitted{});
            if (!pumpUntil([&] { return !model->flow().isConfirmingConsent(); }, limit))
                return false;
        }
        return model->flow().session().has_value();
    }

    RecordingStore store;
    std::filesystem::path guideDirectory;
    std::shared_ptr<MacClipStore> clips;
    // The send's retry waits; a test may act through its onSleep (set before the send).
    std::shared_ptr<FakeSleeper> sendSleeper;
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

// A sandbox and a loopback platform of its own, loaded with the self-test codes; set up before
// the recorder that uses them.
struct RoadGround {
    static constexpr std::string_view bundleId = "com.example.tinygame";

    RoadGround(const std::string& archive, std::int64_t unpackedBytes) {
        loadSelfTestScenario(server, archive, unpackedBytes, bundleId);
    }

    test::Sandbox sandbox;
    test::LocalPlatformProcess server;
};

class EffectsRoad : public RoadGround, public FlowRoad {
public:
    // Publishes `archive` as every code's private game build and loads the self-test codes.
    explicit EffectsRoad(const std::string& archive = test::gameArchive(),
                         std::int64_t unpackedBytes = test::unpackedSize(),
                         GuideDownloadEffect::Options guideOptions = {})
        : RoadGround(archive, unpackedBytes),
          FlowRoad(server.port(), sandbox.path(), UUID::random().string(),
                   std::make_shared<FakeSleeper>(), std::move(guideOptions)) {}

    // Redeems `code` through the flow and gives every consent it asks for.
    void redeem(const std::string& code) { ASSERT_TRUE(enterCode(code)) << "code " << code; }
};

// A finished recording of the session's scope holding `bytes`, as the capture effects leave it,
// except that the platform client is told of its stop only when `reportStop` is set.
struct Recorded {
    RecordingStore::NewClip clip;
    std::string wireId;
};

inline Recorded recordClip(FlowRoad& road, const std::string& bytes, bool reportStop = true) {
    const GameScope scope = road.model->flow().session()->scope();
    const RecordingBinding binding = road.platform->bindCapture(scope);
    const auto clip = road.store.newClip(UUID::random());
    SessionManifest manifest(clip.sessionId, binding.participationId, SystemTimeSource().unixMs(),
                             "recording", std::nullopt, 0, 0,
                             std::string(RecordingStore::recordingName), 0, "1.2.1");
    manifest.recordingContextId = binding.recordingContextId;
    road.store.writeManifest(manifest, clip.directory);
    road.clips->begin(clip, binding, false);
    const std::string id = *RecordingStore::wireID(clip.sessionId);
    road.platform->session().recordingStarted(id, binding);
    std::filesystem::create_directories(clip.recordingURL.parent_path());
    std::ofstream(clip.recordingURL, std::ios::binary) << bytes;
    RecordingReport report;
    report.outputPath = clip.recordingURL.string();
    report.fileBytes = static_cast<std::int64_t>(bytes.size());
    report.videoFramesAppended = 300;
    report.audioTrackCount = 2;
    report.captureWidth = 1280;
    report.captureHeight = 720;
    report.captureScope = "window";
    report.timelineSeconds = 40;
    manifest.finish(report, StopReason::userStop, 0, 0, SystemTimeSource().unixMs(), true);
    road.store.writeManifest(manifest, clip.directory);
    if (reportStop) road.platform->session().recordingStopped(true, id);
    return {clip, id};
}

}  // namespace tolvane::shell_test
