// The send effect against the loopback platform: a recording goes up once the platform client
// has heard of its stop and comes back as sendFinished with the receipt; a platform that fails
// in the middle of the send leaves the recording in place and the flow hears sendFailed.

#include "TolvaneVarirodeMac/SendEffect.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "EffectsRoad.hpp"
#include "TolvaneMacCore/RecordingReport.hpp"

namespace tolvane::shell_test {
namespace {

namespace ev = flow_event;
namespace fs = std::filesystem;

struct Recorded {
    RecordingStore::NewClip clip;
    std::string wireId;
};

// A finalized recording of the session's scope as the capture effects leave it, except that the
// platform client is told of its stop only when `reportStop` is set.
Recorded record(EffectsRoad& road, std::int64_t bytes, bool reportStop) {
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
    road.sandbox.write(fs::relative(clip.recordingURL, road.sandbox.path()).string(),
                       std::string(static_cast<std::size_t>(bytes), 'm'));
    RecordingReport report;
    report.outputPath = clip.recordingURL.string();
    report.fileBytes = bytes;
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

TEST(SendEffectRoad, ASendWaitsForTheStopReportThenCompletesWithItsReceipt) {
    EffectsRoad road;
    road.redeem("SESS10");
    road.platform->confirmInstalled();  // the session's game counts as installed
    const Recorded recorded = record(road, 9 * 1024 * 1024, false);
    road.events.clear();
    // The capture effects are still telling the platform client of the stop: its report to the
    // platform is held at the server until the send has been asked for.
    const std::int64_t hold = road.server.hold("/api/app/v1/events", "POST");
    std::promise<void> reported;
    road.model->captureEvents = reported.get_future().share();
    std::thread reporter([&] {
        road.platform->session().recordingStopped(true, recorded.wireId);
        reported.set_value();
    });
    ASSERT_TRUE(road.server.waitUntilHeld(hold));
    road.send->sendRecordings(*road.model);
    EXPECT_TRUE(road.events.empty()) << "the result comes later, through the main queue";
    road.server.release(hold);
    const auto finished = road.waitFor<ev::SendFinished>();
    reporter.join();
    // The upload began only after the stop report had been answered.
    const auto log = road.server.requests();
    std::ptrdiff_t stopAt = -1;
    std::ptrdiff_t createAt = -1;
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i].path == "/api/app/v1/events") stopAt = static_cast<std::ptrdiff_t>(i);
        if (log[i].path == "/api/app/v1/upload-create" && createAt < 0)
            createAt = static_cast<std::ptrdiff_t>(i);
    }
    EXPECT_GE(stopAt, 0);
    EXPECT_GT(createAt, stopAt);
    ASSERT_TRUE(finished.has_value())
        << (road.events.empty() ? "nothing" : name(road.events.back()));
    EXPECT_EQ(finished->facts.uploaded, 1);
    EXPECT_TRUE(finished->facts.hasReceipt());
    EXPECT_EQ(road.count<ev::SendFailed>() + road.count<ev::FeedbackRefused>(), 0u);
    EXPECT_FALSE(fs::exists(recorded.clip.recordingURL)) << "media go once the receipt is in";
    EXPECT_TRUE(fs::exists(recorded.clip.directory / "session.json"));
    EXPECT_FALSE(road.model->mediaCleanupFailed());
    EXPECT_EQ(road.server.requestsTo("/api/app/v1/upload-create").size(), 1u);
    EXPECT_EQ(road.server.requestsTo("/api/app/v1/submit").size(), 1u);
}

TEST(SendEffectRoad, APlatformFailingMidSendKeepsTheRecordingAndTellsTheFlow) {
    EffectsRoad road;
    road.redeem("SESS10");
    road.platform->confirmInstalled();  // the session's game counts as installed
    const Recorded recorded = record(road, 9 * 1024 * 1024, true);
    const std::string participation = road.model->flow().session()->participationId;
    // Both parts go up; completing the upload keeps failing.
    road.server.addFault(
        R"({"path":"/api/app/v1/upload-complete","status":503,"times":-1,
            "body":{"success":false,"code":"storage_unavailable"}})");
    road.send->sendRecordings(*road.model);
    const auto failed = road.waitFor<ev::SendFailed>();
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(road.count<ev::SendFinished>(), 0u);
    EXPECT_FALSE(road.server.requestsTo("/api/app/v1/upload-complete").empty());
    EXPECT_TRUE(road.server.requestsTo("/api/app/v1/submit").empty());
    EXPECT_TRUE(fs::exists(recorded.clip.recordingURL)) << "an unconfirmed recording stays";
    EXPECT_EQ(road.clips->pendingClips(participation).size(), 1u);

    // The platform answers again: the same recording goes up on the next send.
    road.server.clearFaults();
    road.events.clear();
    road.send->sendRecordings(*road.model);
    const auto finished = road.waitFor<ev::SendFinished>();
    ASSERT_TRUE(finished.has_value());
    EXPECT_EQ(finished->facts.uploaded, 1);
    EXPECT_FALSE(fs::exists(recorded.clip.recordingURL));
}

TEST(SendEffectRoad, WithoutASessionTheSendFailsAtOnce) {
    EffectsRoad road;
    road.send->sendRecordings(*road.model);
    ASSERT_EQ(road.events.size(), 1u) << "answered within the effect, before any work runs";
    ASSERT_TRUE(std::holds_alternative<ev::SendFailed>(road.events[0]));
    EXPECT_EQ(std::get<ev::SendFailed>(road.events[0]).error, PlatformError::unavailable());
    EXPECT_TRUE(road.server.requests().empty() ||
                road.server.requestsTo("/api/app/v1/upload-create").empty());
}

}  // namespace
}  // namespace tolvane::shell_test
