#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "TolvaneCore/Json/JSONValue.hpp"
#include "TolvaneMacCore/Recording/FinishedClip.hpp"

namespace tolvane {

// The diagnostics of one recording: what was captured, the file's size, the
// frames and buffers that went in or were dropped, inserted silence, audio
// peaks, why it stopped and every error. The capture session fills it; the
// flow reads its digest and the manifest copies sizes and counts from it.
struct RecordingReport {
    struct Track {
        std::string kind;  // "video" or "audio"
        double durationSeconds = 0.0;

        friend bool operator==(const Track&, const Track&) = default;
    };

    std::string outputPath;
    std::int64_t fileBytes = 0;
    std::string targetApp;
    std::int64_t captureWidth = 0;
    std::int64_t captureHeight = 0;
    std::optional<std::string> captureScope;  // "window" or "application"
    std::vector<Track> tracks;                // filled by the record self-test's probe only
    std::optional<std::int64_t> audioTrackCount;
    double timelineSeconds = 0.0;
    double pausedSeconds = 0.0;
    std::int64_t videoFramesAppended = 0;
    std::int64_t videoFramesDropped = 0;
    std::int64_t micBuffersAppended = 0;
    std::int64_t micBuffersDropped = 0;
    std::int64_t gameBuffersAppended = 0;
    std::int64_t gameBuffersDropped = 0;
    std::int64_t micLateDropped = 0;
    std::int64_t gameLateDropped = 0;
    double micSilenceSeconds = 0.0;
    double gameSilenceSeconds = 0.0;
    double micPeak = 0.0;
    double gamePeak = 0.0;
    bool micSignalSeen = false;
    std::optional<std::string> stopReason;  // the automatic stop's wire string
    std::vector<std::string> errors;
    std::vector<std::string> fileErrors;  // only the errors that concern the finished file

    // The digest the flow shows: durations rounded to whole milliseconds
    // (halves away from zero), the path only when the file has bytes, errors
    // only from the file's own list.
    FinishedClip finishedClip() const;

    // Keys equal the field names; the three optional fields are left out
    // when absent.
    JSONValue json() const;
    // Every non-optional key with its type, else nothing; unknown keys are ignored.
    static std::optional<RecordingReport> decode(const JSONValue& value);

    friend bool operator==(const RecordingReport&, const RecordingReport&) = default;
};

}  // namespace tolvane
