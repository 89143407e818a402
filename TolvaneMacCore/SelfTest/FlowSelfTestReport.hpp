#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "TolvaneCore/Json/JSONValue.hpp"
#include "TolvaneMacCore/Recording/RecordingReport.hpp"

namespace tolvane {

// What one flow self-test run saw: the stages, the recording's summary and
// manifest, the picker, the notices, the file's tracks and the game window's
// geometry. The runner fills it; `errors` empty means the run passed. Field
// names are the JSON keys.
struct FlowSelfTestReport {
    std::string scenario;
    std::vector<std::string> stages;
    std::optional<std::string> stopReason;  // absent without a summary
    std::string expectedStopReason;
    double summaryDurationSeconds = 0;
    double summaryPausedSeconds = 0;
    double creditedSeconds = 0;
    bool requirementMet = false;
    std::string filePath;
    std::int64_t fileBytes = 0;
    double wallSeconds = 0;
    std::int64_t pickerCount = 0;
    bool pickerContainsRecorder = false;
    bool pickerContainsGame = false;
    bool pickerPreselectedGame = false;
    std::vector<std::string> notices;
    std::int64_t focusRestores = 0;
    std::optional<std::string> manifestStatus;
    std::optional<std::string> manifestEndReason;
    std::vector<RecordingReport::Track> tracks;
    std::int64_t windowPixelWidth = 0;
    std::int64_t windowPixelHeight = 0;
    std::int64_t displayPixelWidth = 0;
    std::int64_t displayPixelHeight = 0;
    std::int64_t expectedVideoWidth = 0;
    std::int64_t expectedVideoHeight = 0;
    std::int64_t windowChangesSeen = 0;
    std::vector<std::vector<double>> seenWindowFrames;  // each [x, y, width, height] in points
    std::vector<double> displayFramePoints;             // [x, y, width, height]
    std::vector<double> cursorPoint;                    // [x, y]; empty outside `window`
    std::vector<std::string> errors;

    // The three optional keys are left out when absent, never null.
    JSONValue json() const;
    // All 28 other keys with their JSON types, else nothing.
    static std::optional<FlowSelfTestReport> decode(const JSONValue& value);

    // Pretty-printed with sorted keys, replacing the file in one step with
    // owner-only permissions. Throws std::system_error when it cannot be
    // written (the folder must exist) and JSONEncodeError for a number JSON
    // cannot carry; the caller exits as failed rather than pretend a report.
    void write(const std::filesystem::path& reportPath) const;

    friend bool operator==(const FlowSelfTestReport&, const FlowSelfTestReport&) = default;
};

}  // namespace tolvane
