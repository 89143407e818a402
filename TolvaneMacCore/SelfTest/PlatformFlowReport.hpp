#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TolvaneCore/Json/JSONValue.hpp"
#include "TolvaneMacCore/Recording/RecordingReport.hpp"

namespace tolvane {

// The record of one platform flow rehearsal. The run fills it as the flow
// goes, the verdict seals it, and it is written once at the end. Times are
// seconds from the start of the run, as doubles. Field names are the JSON
// keys, declared in the order the run fills them.
struct PlatformFlowReport {
    // One visit of a flow stage; a stage entered twice has two entries.
    struct Stage {
        std::string name;  // the stage's raw name
        double enteredAtSeconds = 0;
        double seconds = 0;                    // 0 until the next stage is entered or the run ends
        std::vector<std::string> screenshots;  // file names, in the order taken

        friend bool operator==(const Stage&, const Stage&) = default;
    };
    // One media stream as the probe lists it ("?" for a stream without a
    // codec type; a duration it does not give is 0).
    using Track = RecordingReport::Track;

    std::string scenario;
    std::string language;
    std::string effectiveLanguage;
    std::vector<Stage> stages;
    std::string screenshotDirectory;
    bool guideEndSimulated = false;
    std::optional<std::string> guideIgnoredReason;
    std::optional<double> guidePlaybackSeconds;
    std::optional<double> guideFrontierSeconds;
    std::optional<double> guideBudgetLeftSeconds;
    bool guideRestartedShown = false;
    std::optional<std::string> guideNote;
    std::string readinessAfterCode;
    bool isOnboarding = false;
    double requiredSeconds = 0;
    std::vector<std::string> consentBoxes;
    std::vector<std::string> consentDocuments;
    std::string gameName;
    std::int64_t installBytes = 0;
    std::int64_t installedUnpackedBytes = 0;
    bool installingScreenCaptured = false;
    std::vector<std::string> skippedScreenshots;
    std::string launchedBundleId;
    bool launchedInsideGamesFolder = false;
    bool captureTargetIsLaunchedGame = false;
    std::string recordingPath;
    std::int64_t recordingBytes = 0;
    // "none" (not yet), "ffprobe", "ffprobe_failed" or "not_requested".
    std::string recordingProbe = "none";
    std::vector<Track> tracks;
    double formatSeconds = 0;
    double summaryDurationSeconds = 0;
    double summaryPausedSeconds = 0;
    std::string stopReason;
    std::string manifestStatus;
    std::int64_t focusRestores = 0;
    std::optional<std::string> receiptId;
    bool clipConfirmed = false;
    std::vector<std::string> uploadStates;  // "<kind or ?>:<state>" per upload
    double acceptedActiveSeconds = 0;
    double minimumActiveSeconds = 0;
    bool finalReadSucceeded = false;
    bool serverNotesAnswered = false;
    bool serverQuestionnaireAnswered = false;
    bool notesOwed = false;
    bool notesAccepted = false;
    std::int64_t notesAnswerCount = 0;
    std::int64_t notesCommentCharacters = 0;
    bool questionnaireOwed = false;
    std::int64_t questionnaireQuestions = 0;
    bool questionnaireAccepted = false;
    bool mediaDeleted = false;
    bool manifestKept = false;
    bool gameCopyGone = false;
    bool gameProcessGone = false;
    std::string finalStage;  // "done" once reached, else empty
    double wallSeconds = 0;
    std::vector<std::string> errors;    // the run's own failure sentences
    std::vector<std::string> problems;  // the verdict's sentences
    bool passed = false;

    // Absent optionals are left out, never written as null; every other key
    // is always there.
    JSONValue json() const;
    // Every non-optional key of the report and its entries with its JSON
    // type, else nothing.
    static std::optional<PlatformFlowReport> decode(const JSONValue& value);

    // The text the run writes: pretty, keys sorted, with every occurrence of
    // the access code in a string value replaced (see PlatformFlowDiagnostic).
    std::string redactedText(std::string_view code) const;
    // Writes redactedText atomically with owner-only permissions. Throws
    // std::system_error when the file cannot be written (the folder must
    // exist) and JSONEncodeError for a number JSON cannot carry: a report
    // that is not on disk is never taken for one that is.
    void write(const std::filesystem::path& reportPath, std::string_view code) const;

    friend bool operator==(const PlatformFlowReport&, const PlatformFlowReport&) = default;
};

}  // namespace tolvane
