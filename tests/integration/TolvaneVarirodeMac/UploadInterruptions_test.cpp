// A send interrupted half-way: the platform goes away while the recording's second part is on
// its way and comes back during the retry's wait. The flow model, the send effect and the real
// platform client run against the loopback platform; the retry's wait is the test's own sleeper,
// which holds the send until the test has seen the send screen and ended the outage.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <locale>
#include <map>
#include <string>

#include "EffectsRoad.hpp"
#include "TolvaneMacCore/RecordingReport.hpp"
#include "TolvaneVarirodeMac/Screens/SendScreen.hpp"

namespace tolvane::shell_test {
namespace {

namespace ev = flow_event;
namespace fs = std::filesystem;

constexpr std::int64_t mib = 1024 * 1024;

// Bytes that differ from part to part and within each part, so a part stored twice, out of
// place or cut short shows in the comparison.
std::string movieBytes(std::int64_t size) {
    std::string bytes(static_cast<std::size_t>(size), '\0');
    std::uint32_t state = 2463534242u;
    for (auto& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state & 0xffu);
    }
    return bytes;
}

// A finished recording of the session's scope, as the capture effects leave it (its stop
// reported to the platform client); returns its file's bytes.
std::string recordClip(EffectsRoad& road, std::int64_t size) {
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
    const std::string bytes = movieBytes(size);
    road.sandbox.write(fs::relative(clip.recordingURL, road.sandbox.path()).string(), bytes);
    RecordingReport report;
    report.outputPath = clip.recordingURL.string();
    report.fileBytes = size;
    report.videoFramesAppended = 300;
    report.audioTrackCount = 2;
    report.captureWidth = 1280;
    report.captureHeight = 720;
    report.captureScope = "window";
    report.timelineSeconds = 40;
    manifest.finish(report, StopReason::userStop, 0, 0, SystemTimeSource().unixMs(), true);
    road.store.writeManifest(manifest, clip.directory);
    road.platform->session().recordingStopped(true, id);
    return bytes;
}

TEST(UploadInterruptions, APlatformThatGoesAwayMidUploadIsWaitedForAndNoAcceptedPartGoesTwice) {
    EffectsRoad road;
    road.redeem("SESS10");
    road.platform->confirmInstalled();  // the session's game counts as installed
    // 17 MiB: three parts of 8, 8 and 1 MiB.
    const std::string recorded = recordClip(road, 17 * mib);

    // The platform goes away while the second part is on its way: its upload is held at the
    // server until the outage has begun, then cut.
    const std::string firstUpload = "up_1";
    const std::int64_t secondPart = road.server.hold("/storage/" + firstUpload + "/2", "PUT");

    // The send's progress reaches the flow on the main queue, as the composition root wires it.
    std::weak_ptr<FlowModel*> model = road.model->lifetime();
    road.platform->setProgressHandler([model, queue = road.queue](const SendProgress& progress) {
        queue->post([model, progress] {
            if (const auto self = model.lock()) (*self)->send(ev::SendProgress{progress});
        });
    });

    // The retry's wait: the send stays in it until the test lets it go on.
    std::atomic<bool> waiting = false;
    std::promise<void> goOn;
    std::shared_future<void> wentOn = goOn.get_future().share();
    road.sendSleeper->onSleep = [&](std::chrono::milliseconds) {
        waiting = true;
        wentOn.wait_for(std::chrono::seconds(60));
    };

    // The participant leaves and enters the code again: the session now lists the waiting
    // recording, so the flow holds it and sends it by itself.
    road.model->send(ev::Back{});
    ASSERT_EQ(road.model->flow().stage(), FlowStage::accessCode);
    road.redeem("SESS10");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(road.pumpUntil([&] { return road.model->flow().stage() == FlowStage::sending; }))
        << "stage " << flow_stage::rawValue(road.model->flow().stage());
    ASSERT_TRUE(road.server.waitUntilHeld(secondPart)) << "the second part never went up";
    road.server.setOutage(true);
    road.server.release(secondPart);

    // The send screen shows the first of three retries and its wait of 10 s (a send that gives
    // up ends the wait at once).
    const auto retrying = [&] {
        const auto& progress = road.model->flow().sendProgress();
        return (waiting && progress && progress->retry.has_value()) ||
               road.count<ev::SendFailed>() > 0;
    };
    const bool shown = road.pumpUntil(retrying);
    road.server.setOutage(false);
    goOn.set_value();
    ASSERT_TRUE(shown && road.count<ev::SendFailed>() == 0)
        << "no retry shown; last event "
        << (road.events.empty() ? "none" : name(road.events.back()));
    const SendScreen screen =
        SendScreen::make(SendScreen::Input::from(road.model->flow()), std::locale::classic());
    EXPECT_EQ(screen.progress, SendScreen::Progress::retrying);
    EXPECT_EQ(screen.progressText, ScreenText::of("send.retrying", 1, 3, 10));
    EXPECT_EQ(road.sendSleeper->sleeps(), std::vector<std::chrono::milliseconds>{10'000ms});

    // Once the platform answers again the send completes with its receipt.
    const auto finished = road.waitFor<ev::SendFinished>();
    ASSERT_TRUE(finished.has_value())
        << (road.events.empty() ? "nothing" : name(road.events.back()));
    EXPECT_EQ(finished->facts.uploaded, 1);
    EXPECT_TRUE(finished->facts.hasReceipt());
    EXPECT_EQ(road.count<ev::SendFailed>(), 0u);

    // Each part was accepted exactly once: every upload of it but the accepted one was cut by
    // the outage; the first part, accepted before it, never went again.
    std::map<std::string, int> sent;
    for (const auto& request : road.server.requests()) {
        if (request.method == "PUT" && request.path.rfind("/storage/", 0) == 0)
            ++sent[request.path];
    }
    std::map<std::string, int> cut;
    for (const auto& path : road.server.cutByOutage()) {
        if (path.rfind("/storage/", 0) == 0) ++cut[path];
    }
    EXPECT_EQ(cut, (std::map<std::string, int>{{"/storage/" + firstUpload + "/2", 1}}));
    EXPECT_EQ(sent, (std::map<std::string, int>{{"/storage/" + firstUpload + "/1", 1},
                                                {"/storage/" + firstUpload + "/2", 2},
                                                {"/storage/" + firstUpload + "/3", 1}}));
    EXPECT_EQ(road.server.requestsTo("/api/app/v1/upload-create").size(), 1u);
    EXPECT_EQ(road.server.requestsTo("/api/app/v1/submit").size(), 1u);

    // The platform holds the recording byte for byte.
    const std::string stored = road.server.storedObject(firstUpload);
    EXPECT_EQ(stored.size(), recorded.size());
    EXPECT_TRUE(stored == recorded) << "the stored object differs from the recording";
}

}  // namespace
}  // namespace tolvane::shell_test
