#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "TolvaneCore/Json/JSONValue.hpp"
#include "TolvaneMacCore/Recording/RecordingReport.hpp"
#include "TolvaneMacCore/Recording/StopReason.hpp"

namespace tolvane {

// A text field that an older or foreign writer may have filled with another
// JSON value: such a value reads as absent instead of failing the record.
struct LenientString {
    std::optional<std::string> value;

    friend bool operator==(const LenientString&, const LenientString&) = default;
};

// "session.json" of one recording folder: who the recording belongs to, how
// long it ran and how it ended.
struct SessionManifest {
    std::int64_t schemaVersion = 1;
    std::string sessionId;  // the folder name, 32 lower-case hex digits
    std::string participationId;
    std::int64_t startedAtUnixMs = 0;
    std::string status;  // "recording", "completed" or "interrupted"
    std::optional<std::string> endReason;
    std::int64_t activeMs = 0;
    std::int64_t pausedMs = 0;
    std::string fileName;
    std::int64_t fileBytes = 0;
    std::string appVersion;
    std::optional<std::string> recordingContextId;
    std::optional<bool> recorderFinalized;
    std::optional<std::int64_t> updatedAtUnixMs;
    std::optional<std::int64_t> audioTrackCount;
    std::optional<std::int64_t> captureWidth;
    std::optional<std::int64_t> captureHeight;
    std::optional<std::int64_t> pauseCount;
    std::optional<LenientString> scopeField;  // JSON key "captureScope"

    SessionManifest() = default;
    SessionManifest(std::string sessionId, std::string participationId,
                    std::int64_t startedAtUnixMs, std::string status,
                    std::optional<std::string> endReason, std::int64_t activeMs,
                    std::int64_t pausedMs, std::string fileName, std::int64_t fileBytes,
                    std::string appVersion);

    std::optional<std::string> captureScope() const;
    void setCaptureScope(std::optional<std::string> scope);
    // The scope sent with the upload: a 1 to 40 byte name of lower-case
    // letters, digits and "_", else "application".
    std::string uploadCaptureScope() const;

    // Closes the record after the capture stopped; writes nothing.
    void finish(const RecordingReport& report, StopReason reason, std::int64_t pausedMs,
                std::int64_t pauseCount, std::int64_t finishedAtUnixMs, bool requiringAudio);

    JSONValue json() const;
    static std::optional<SessionManifest> decode(const JSONValue& value);
    // Reads the bytes of a record; nothing for anything that is not one.
    static std::optional<SessionManifest> fromBytes(std::string_view bytes);

    friend bool operator==(const SessionManifest&, const SessionManifest&) = default;
};

}  // namespace tolvane
