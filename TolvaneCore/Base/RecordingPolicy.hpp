#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "TolvaneCore/Json/JSONValue.hpp"

namespace tolvane {

// Recording limits and small pure rules shared by the desktop and mobile
// recorders. No instances: constants and functions only.
struct RecordingPolicy final {
    RecordingPolicy() = delete;

    // Longest pause of a mobile recording (10 min).
    static constexpr std::int64_t pauseTimeoutMs = 600'000;
    // A recording stops when its file reaches this size (1.8 GB).
    static constexpr std::int64_t maxFileBytes = 1'800'000'000;
    // Free disk space needed to start a recording (500 MB).
    static constexpr std::int64_t minFreeBytesToStart = 500'000'000;
    // Free disk space below which a running recording stops (200 MB).
    static constexpr std::int64_t minFreeBytesWhileRecording = 200'000'000;
    static constexpr std::int64_t heartbeatIntervalMs = 2'000;
    static constexpr std::int64_t heartbeatStaleMs = 15'000;
    static constexpr std::int64_t controlPollIntervalMs = 1'000;
    static constexpr std::int64_t requestMaxAgeMs = 86'400'000;
    static constexpr std::int64_t micSilenceWarningMs = 20'000;
    // Longest side of the encoded video, in pixels.
    static constexpr int maxEncodedLongEdge = 1920;

    // Stop reasons a stored session record may report with its upload.
    static const std::set<std::string>& uploadTerminalReasons();
    // Stop reasons of the mobile recorder.
    static const std::set<std::string>& iosTerminalReasons();

    // Whole minutes left, rounded up; negative counts as 0.
    static std::int64_t remainingMinutes(std::int64_t ms);

    // "error" when the stop failed, else "completed" or "interrupted".
    static std::string terminalState(bool userRequested, bool stopOK);

    // "m:ss" below an hour, "h:mm:ss" from an hour on; negative counts as 0.
    static std::string formatDuration(std::int64_t ms);

    struct Size {
        int width = 0;
        int height = 0;
        friend bool operator==(const Size&, const Size&) = default;
    };
    // Even output size whose long edge is at most maxEncodedLongEdge.
    static Size encodedSize(int sourceWidth, int sourceHeight);
};

// Pause bookkeeping of one mobile recording; all times are monotonic ms.
struct PauseLedger final {
    std::int64_t startedAtElapsedMs = 0;
    std::int64_t pausedTotalMs = 0;
    std::optional<std::int64_t> openPauseStartedAtElapsedMs;
    int pauseCount = 0;

    PauseLedger() = default;
    explicit PauseLedger(std::int64_t startedAtElapsedMs)
        : startedAtElapsedMs(startedAtElapsedMs) {}

    bool isPaused() const { return openPauseStartedAtElapsedMs.has_value(); }
    bool pause(std::int64_t atElapsedMs);
    bool resume(std::int64_t atElapsedMs);
    std::optional<std::int64_t> pausedMs(std::int64_t atElapsedMs) const;
    std::optional<std::int64_t> spanMs(std::int64_t atElapsedMs) const;
    std::optional<std::int64_t> activeMs(std::int64_t atElapsedMs) const;
    bool pauseTimedOut(std::int64_t atElapsedMs) const;

    // The stored form: one object keyed by the field names; the open pause
    // is left out when absent.
    JSONValue toJSON() const;
    // Absent when a required key is missing or not an integer.
    static std::optional<PauseLedger> fromJSON(const JSONValue& json);

    friend bool operator==(const PauseLedger&, const PauseLedger&) = default;
};

// When to announce that the participant's required active time is reached.
struct MinimumAlertPolicy final {
    MinimumAlertPolicy() = delete;
    static bool alreadyMet(std::int64_t minimumMs, std::int64_t priorActiveMs);
    static std::optional<std::int64_t> delayMs(std::int64_t minimumMs, std::int64_t priorActiveMs,
                                               std::int64_t liveActiveMs);
};

}  // namespace tolvane
