/*
 * Turns the ready-made movie into a finished recording on disk and announces it to the recorder
 * session. The capture is bound first, because the manifest and the delivery record both need the
 * binding. The manifest is written twice, first as "recording" and then with its final state.
 */
#include <filesystem>
#include <system_error>

#include "HostKit/Crypto/UUID.hpp"
#include "TolvaneCore/Base/SystemTimeSource.hpp"
#include "TolvaneMacCore/Base/BuildMetadata.hpp"
#include "TolvaneMacCore/Recording/RecordingReport.hpp"
#include "TolvaneMacCore/Recording/SessionManifest.hpp"
#include "TolvaneMacCore/Recording/StopReason.hpp"
#include "TolvaneMacPlatform/Platform/MacVarirodePlatform.hpp"
#include "TolvaneMacPlatform/Platform/SyntheticUpload.hpp"

namespace tolvane {

SyntheticUpload::Registered SyntheticUpload::registerClip(MacVarirodePlatform& platform,
                                                          const GameScope& scope) {
    const SystemTimeSource clock;
    const RecordingBinding binding = platform.bindCapture(scope);
    const RecordingStore::NewClip clip = store_.newClip(UUID::random());
    // Read before the copy, so a file that is no movie throws before anything is copied into the
    // clip folder.
    const MovieFacts movie = inspect(video_);
    // Without options, copy_file throws when the target exists, so a recording is never
    // overwritten.
    std::filesystem::copy_file(video_, clip.recordingURL, std::filesystem::copy_options::none);

    SessionManifest manifest(clip.sessionId, binding.participationId, clock.unixMs(), "recording",
                             std::nullopt, 0, 0, std::string(RecordingStore::recordingName), 0,
                             std::string(BuildMetadata::version));
    manifest.recordingContextId = binding.recordingContextId;
    clips_->begin(clip, binding, testMode_);
    store_.writeManifest(manifest, clip.directory);

    if (const auto wire = RecordingStore::wireID(clip.sessionId)) {
        platform.session().recordingStarted(*wire, std::nullopt);
    }

    RecordingReport report;
    report.outputPath = clip.recordingURL.string();
    std::error_code error;
    const auto size = std::filesystem::file_size(clip.recordingURL, error);
    // A failed size query counts as 0 bytes and does not end the registration.
    report.fileBytes = error ? 0 : static_cast<std::int64_t>(size);
    // Marks presence and is no real count: a movie with video reports 1 however many frames it
    // has.
    report.videoFramesAppended = movie.hasVideo ? 1 : 0;
    report.audioTrackCount = movie.audioTracks;
    report.timelineSeconds = movie.durationSeconds;
    report.captureWidth = movie.width;
    report.captureHeight = movie.height;

    manifest.finish(report, StopReason::userStop, 0, 0, clock.unixMs(), true);
    manifest.pauseCount = std::nullopt;  // no pauses were counted: nothing was captured
    // Comes before recordingStopped, so the finished manifest is already on disk when the session
    // hears of the stop.
    store_.writeManifest(manifest, clip.directory);
    platform.session().recordingStopped(manifest.status == "completed", std::nullopt);

    return Registered{clip.sessionId,    clip.recordingURL, movie.audioTracks,
                      manifest.activeMs, report.fileBytes,  manifest.status};
}

}  // namespace tolvane
