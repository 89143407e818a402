#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "TolvaneCore/Base/RecordingPolicy.hpp"
#include "TolvaneCore/Broadcast/BroadcastRecords.hpp"
#include "TolvaneCore/Broadcast/DeviceSnapshot.hpp"
#include "TolvaneCore/Json/JSONValue.hpp"

namespace tolvane {

// The separately captured game sound of one mobile recording.
struct GameAudioRecord {
    std::string status;  // GameAudioPolicy's status words
    std::optional<std::string> reason;
    std::optional<std::int64_t> samples;
    std::optional<bool> signalSeen;
    std::optional<std::int64_t> mergedAtUnixMs;

    friend bool operator==(const GameAudioRecord&, const GameAudioRecord&) = default;
};

// Thrown when a stored record cannot be read; the store then treats its
// folder as holding no record.
struct SessionRecordDecodingError final : std::exception {
    explicit SessionRecordDecodingError(std::string key) : key(std::move(key)) {}
    const char* what() const noexcept override { return "session record unreadable"; }
    std::string key;  // the member that failed
};

// The mobile recorder's record of one recording ("session.json" in its
// folder), from creation through capture, stop and upload to the release of
// the local video. A plain value; every `...ElapsedMs` is on the monotonic
// clock named by `clock`.
struct SessionRecord final {
    static constexpr std::int64_t currentSchemaVersion = 2;

    std::int64_t schemaVersion = 0;
    std::string sessionId;
    std::optional<std::string> participationId;
    std::optional<std::string> recordingContextId;
    std::optional<bool> isOnboarding;
    std::optional<std::string> codeName;
    std::string platform;
    std::string state;
    std::int64_t createdAtUnixMs = 0;
    std::int64_t createdAtElapsedMs = 0;
    std::string clock;
    std::string audioSource;
    std::map<std::string, std::string> consentVersions;
    std::optional<std::int64_t> localConsentAcceptedAtUnixMs;
    std::string videoFile;
    std::optional<std::string> uploadState;
    // The phone the recording was made on; stored in the snapshot's own form.
    std::optional<DeviceSnapshot> device;
    std::optional<std::int64_t> captureWidth;
    std::optional<std::int64_t> captureHeight;
    std::optional<std::int64_t> sourceWidth;
    std::optional<std::int64_t> sourceHeight;
    std::optional<std::string> captureScope;
    std::optional<std::string> gameOrientation;
    std::optional<std::int64_t> videoOrientation;
    std::optional<std::int64_t> orientationChanges;
    std::optional<std::string> videoCodec;
    std::optional<std::int64_t> videoBitRate;
    std::optional<std::int64_t> videoFrameRate;
    std::optional<std::string> audioCodec;
    std::optional<std::int64_t> audioBitRate;
    std::optional<std::int64_t> audioSampleRate;
    std::optional<std::int64_t> audioChannels;
    std::optional<std::int64_t> maxFileBytes;
    std::optional<std::string> orientationPolicy;
    std::optional<bool> micSignalSeen;
    std::optional<std::int64_t> micSignalMs;
    std::optional<std::int64_t> micAudioSamples;
    std::optional<GameAudioRecord> gameAudio;
    std::optional<std::string> stopSource;
    std::optional<std::int64_t> startRequestedAtElapsedMs;
    std::optional<std::int64_t> startedAtUnixMs;
    std::optional<std::int64_t> startedAtElapsedMs;
    std::optional<std::string> reason;
    std::optional<std::string> terminalReason;
    std::optional<bool> recorderFinalized;
    std::optional<std::int64_t> endedAtUnixMs;
    std::optional<std::int64_t> endedAtElapsedMs;
    std::optional<std::int64_t> videoBytes;
    std::optional<std::int64_t> pauseCount;
    std::optional<std::int64_t> durationMs;
    std::optional<std::int64_t> pausedDurationMs;
    std::optional<std::int64_t> activeDurationMs;
    std::optional<std::int64_t> mediaDurationMs;
    std::optional<std::string> uploadId;
    std::optional<std::string> uploadError;
    std::optional<std::int64_t> uploadedParts;
    std::optional<std::int64_t> uploadProgress;
    std::optional<std::int64_t> uploadedAtUnixMs;
    std::optional<std::string> remoteChecksumSha256;
    std::optional<std::int64_t> acceptedActiveMs;
    std::optional<std::int64_t> measuredDurationMs;
    std::optional<bool> localVideoDeleted;
    std::optional<std::int64_t> localVideoBytes;
    std::optional<std::int64_t> localVideoDeletedAtUnixMs;
    std::optional<std::int64_t> recoveredAtUnixMs;

    friend bool operator==(const SessionRecord&, const SessionRecord&) = default;

    // A new record: "preparing", upload "pending", the id lower-cased.
    static SessionRecord make(const std::string& sessionId, const std::string& participationId,
                              const std::string& codeName,
                              std::map<std::string, std::string> consentVersions,
                              std::optional<std::int64_t> localConsentAcceptedAtUnixMs,
                              std::int64_t createdAtUnixMs, std::int64_t createdAtElapsedMs,
                              std::optional<std::string> recordingContextId, std::string platform,
                              std::string captureScope);
    // A new record from the recording request the extension was armed with: platform "ios",
    // scope "replaykit_broadcast"; the request's orientation and device are not copied.
    static SessionRecord make(const RecordingRequest& request, const std::string& sessionId,
                              std::int64_t createdAtUnixMs, std::int64_t createdAtElapsedMs);

    void markStarted(std::int64_t unixMs, std::int64_t elapsedMs);
    void markFinished(bool userRequested, bool stopOK, const std::string& reason,
                      const std::optional<PauseLedger>& ledger, std::int64_t endedAtUnixMs,
                      std::int64_t endedAtElapsedMs, std::int64_t videoBytes,
                      std::optional<std::int64_t> mediaDurationMs);

    // No participation id, or a blank one.
    bool isLegacy() const;
    // "completed", or "interrupted" and finalised; never a legacy record.
    bool isUploadable() const;
    bool isUploaded() const { return uploadState == std::optional<std::string>("uploaded"); }
    // activeDurationMs, else durationMs, else 0.
    std::int64_t effectiveActiveDurationMs() const;

    // The JSON object keyed by field name; absent fields are left out.
    JSONValue toJSON() const;
    // Throws SessionRecordDecodingError for a missing or mistyped required
    // key, a mistyped optional key, or a "device" or "gameAudio" that is not
    // an object. A "gameAudio" object itself always reads.
    static SessionRecord fromJSON(const JSONValue& value);
};

}  // namespace tolvane
