/*
 * Converts a rehearsal report to a JSON tree and back, and puts it on disk without the access
 * code. On the way out, write calls redactedText, which takes the tree from json, replaces the
 * code in its string values and encodes the result. On the way in, decode reads the same keys from
 * a tree that is already parsed. json and decode are two hand-kept lists of the same fields and
 * must change together.
 */
#include "TolvaneMacCore/SelfTest/PlatformFlowReport.hpp"

#include "TolvaneCore/Base/FileIO.hpp"
#include "TolvaneMacCore/SelfTest/PlatformFlowDiagnostic.hpp"
#include "TolvaneMacCore/SelfTest/ReportListFields.hpp"

namespace tolvane {

// A field added to the struct needs a line here and one in decode. If only decode asks for it as
// required, reports written by this code no longer decode; if only json writes it, its value is
// lost on reading.
JSONValue PlatformFlowReport::json() const {
    using namespace json_members;
    JSONValue::Object o;
    o["scenario"] = scenario;
    o["language"] = language;
    o["effectiveLanguage"] = effectiveLanguage;
    JSONValue::Array stageList;
    for (const Stage& stage : stages) {
        stageList.emplace_back(JSONValue::Object{{"name", stage.name},
                                                 {"enteredAtSeconds", stage.enteredAtSeconds},
                                                 {"seconds", stage.seconds},
                                                 {"screenshots", stringList(stage.screenshots)}});
    }
    // Written even when no stage was entered: decode requires the key, and an empty array
    // satisfies it.
    o["stages"] = JSONValue(std::move(stageList));
    o["screenshotDirectory"] = screenshotDirectory;
    o["guideEndSimulated"] = guideEndSimulated;
    // The guide fields that may be absent are tested one by one, so a playback of 0 seconds, which
    // is written, differs from no value, which leaves no key.
    if (guideIgnoredReason) o["guideIgnoredReason"] = *guideIgnoredReason;
    if (guidePlaybackSeconds) o["guidePlaybackSeconds"] = *guidePlaybackSeconds;
    if (guideFrontierSeconds) o["guideFrontierSeconds"] = *guideFrontierSeconds;
    if (guideBudgetLeftSeconds) o["guideBudgetLeftSeconds"] = *guideBudgetLeftSeconds;
    o["guideRestartedShown"] = guideRestartedShown;
    if (guideNote) o["guideNote"] = *guideNote;
    o["readinessAfterCode"] = readinessAfterCode;
    o["isOnboarding"] = isOnboarding;
    o["requiredSeconds"] = requiredSeconds;
    o["consentBoxes"] = stringList(consentBoxes);
    o["consentDocuments"] = stringList(consentDocuments);
    o["gameName"] = gameName;
    o["installBytes"] = installBytes;
    o["installedUnpackedBytes"] = installedUnpackedBytes;
    o["installingScreenCaptured"] = installingScreenCaptured;
    o["skippedScreenshots"] = stringList(skippedScreenshots);
    o["launchedBundleId"] = launchedBundleId;
    o["launchedInsideGamesFolder"] = launchedInsideGamesFolder;
    o["captureTargetIsLaunchedGame"] = captureTargetIsLaunchedGame;
    // A path is a string value like the others, so redactedText replaces the access code in it as
    // well if it stands alone there.
    o["recordingPath"] = recordingPath;
    o["recordingBytes"] = recordingBytes;
    // Needs no test for absence, because the field starts as "none" and so has a text before any
    // probe has run.
    o["recordingProbe"] = recordingProbe;
    JSONValue::Array trackList;
    for (const Track& track : tracks) {
        trackList.emplace_back(
            JSONValue::Object{{"kind", track.kind}, {"durationSeconds", track.durationSeconds}});
    }
    o["tracks"] = JSONValue(std::move(trackList));
    o["formatSeconds"] = formatSeconds;
    o["summaryDurationSeconds"] = summaryDurationSeconds;
    o["summaryPausedSeconds"] = summaryPausedSeconds;
    o["stopReason"] = stopReason;
    o["manifestStatus"] = manifestStatus;
    o["focusRestores"] = focusRestores;
    // The one optional outside the guide fields; without a receipt the key is missing, and
    // clipConfirmed is still written.
    if (receiptId) o["receiptId"] = *receiptId;
    o["clipConfirmed"] = clipConfirmed;
    o["uploadStates"] = stringList(uploadStates);
    o["acceptedActiveSeconds"] = acceptedActiveSeconds;
    o["minimumActiveSeconds"] = minimumActiveSeconds;
    o["finalReadSucceeded"] = finalReadSucceeded;
    o["serverNotesAnswered"] = serverNotesAnswered;
    o["serverQuestionnaireAnswered"] = serverQuestionnaireAnswered;
    // The owed and accepted flags are copied separately. Nothing here ties them together, so a
    // report with accepted set and owed unset is written as it stands.
    o["notesOwed"] = notesOwed;
    o["notesAccepted"] = notesAccepted;
    o["notesAnswerCount"] = notesAnswerCount;
    o["notesCommentCharacters"] = notesCommentCharacters;
    o["questionnaireOwed"] = questionnaireOwed;
    o["questionnaireQuestions"] = questionnaireQuestions;
    o["questionnaireAccepted"] = questionnaireAccepted;
    o["mediaDeleted"] = mediaDeleted;
    o["manifestKept"] = manifestKept;
    o["gameCopyGone"] = gameCopyGone;
    o["gameProcessGone"] = gameProcessGone;
    // An empty text is written when the flow did not reach its end, since decode insists on the
    // key.
    o["finalStage"] = finalStage;
    o["wallSeconds"] = wallSeconds;
    o["errors"] = stringList(errors);
    o["problems"] = stringList(problems);
    // Copied as stored, not worked out from the two lists above, so the verdict has to be set
    // before this is called.
    o["passed"] = passed;
    return JSONValue(std::move(o));
}

// All or nothing: one missing key or wrong type, even in a single stage or track, rejects the
// whole report. Only presence and type are asked for here, so a negative count or an unknown stage
// name passes. Keys that are not asked for are not looked at.
std::optional<PlatformFlowReport> PlatformFlowReport::decode(const JSONValue& value) {
    using namespace json_members;
    try {
        const JSONValue::Object& m = object(value);
        // The struct's defaults do not stand in for missing keys: a report without
        // "recordingProbe" is refused, not read as "none".
        PlatformFlowReport r;
        r.scenario = requireString(m, "scenario");
        r.language = requireString(m, "language");
        r.effectiveLanguage = requireString(m, "effectiveLanguage");
        for (const JSONValue& element : requireArray(m, "stages")) {
            const JSONValue::Object& s = object(element);
            // The braces fill Stage by position, so the order must follow its declaration. The two
            // times are both doubles, and swapping them would compile without a warning.
            r.stages.push_back({requireString(s, "name"), requireDouble(s, "enteredAtSeconds"),
                                requireDouble(s, "seconds"), requireStrings(s, "screenshots")});
        }
        r.screenshotDirectory = requireString(m, "screenshotDirectory");
        r.guideEndSimulated = requireBool(m, "guideEndSimulated");
        // Read with the optional helpers because json leaves these keys out when they have no
        // value; the require helpers would refuse such a report.
        r.guideIgnoredReason = optionalString(m, "guideIgnoredReason");
        r.guidePlaybackSeconds = optionalDouble(m, "guidePlaybackSeconds");
        r.guideFrontierSeconds = optionalDouble(m, "guideFrontierSeconds");
        r.guideBudgetLeftSeconds = optionalDouble(m, "guideBudgetLeftSeconds");
        r.guideRestartedShown = requireBool(m, "guideRestartedShown");
        r.guideNote = optionalString(m, "guideNote");
        r.readinessAfterCode = requireString(m, "readinessAfterCode");
        r.isOnboarding = requireBool(m, "isOnboarding");
        r.requiredSeconds = requireDouble(m, "requiredSeconds");
        r.consentBoxes = requireStrings(m, "consentBoxes");
        r.consentDocuments = requireStrings(m, "consentDocuments");
        r.gameName = requireString(m, "gameName");
        // Byte sizes and counts are read as integers and times as doubles, matching the types of
        // the fields.
        r.installBytes = requireInt(m, "installBytes");
        r.installedUnpackedBytes = requireInt(m, "installedUnpackedBytes");
        r.installingScreenCaptured = requireBool(m, "installingScreenCaptured");
        r.skippedScreenshots = requireStrings(m, "skippedScreenshots");
        r.launchedBundleId = requireString(m, "launchedBundleId");
        r.launchedInsideGamesFolder = requireBool(m, "launchedInsideGamesFolder");
        r.captureTargetIsLaunchedGame = requireBool(m, "captureTargetIsLaunchedGame");
        r.recordingPath = requireString(m, "recordingPath");
        r.recordingBytes = requireInt(m, "recordingBytes");
        r.recordingProbe = requireString(m, "recordingProbe");
        for (const JSONValue& element : requireArray(m, "tracks")) {
            const JSONValue::Object& t = object(element);
            // Filled by position too: the kind first, then the duration.
            r.tracks.push_back({requireString(t, "kind"), requireDouble(t, "durationSeconds")});
        }
        r.formatSeconds = requireDouble(m, "formatSeconds");
        r.summaryDurationSeconds = requireDouble(m, "summaryDurationSeconds");
        r.summaryPausedSeconds = requireDouble(m, "summaryPausedSeconds");
        r.stopReason = requireString(m, "stopReason");
        r.manifestStatus = requireString(m, "manifestStatus");
        r.focusRestores = requireInt(m, "focusRestores");
        r.receiptId = optionalString(m, "receiptId");
        r.clipConfirmed = requireBool(m, "clipConfirmed");
        r.uploadStates = requireStrings(m, "uploadStates");
        r.acceptedActiveSeconds = requireDouble(m, "acceptedActiveSeconds");
        r.minimumActiveSeconds = requireDouble(m, "minimumActiveSeconds");
        r.finalReadSucceeded = requireBool(m, "finalReadSucceeded");
        r.serverNotesAnswered = requireBool(m, "serverNotesAnswered");
        r.serverQuestionnaireAnswered = requireBool(m, "serverQuestionnaireAnswered");
        r.notesOwed = requireBool(m, "notesOwed");
        r.notesAccepted = requireBool(m, "notesAccepted");
        r.notesAnswerCount = requireInt(m, "notesAnswerCount");
        r.notesCommentCharacters = requireInt(m, "notesCommentCharacters");
        r.questionnaireOwed = requireBool(m, "questionnaireOwed");
        r.questionnaireQuestions = requireInt(m, "questionnaireQuestions");
        r.questionnaireAccepted = requireBool(m, "questionnaireAccepted");
        r.mediaDeleted = requireBool(m, "mediaDeleted");
        r.manifestKept = requireBool(m, "manifestKept");
        r.gameCopyGone = requireBool(m, "gameCopyGone");
        r.gameProcessGone = requireBool(m, "gameProcessGone");
        r.finalStage = requireString(m, "finalStage");
        r.wallSeconds = requireDouble(m, "wallSeconds");
        r.errors = requireStrings(m, "errors");
        r.problems = requireStrings(m, "problems");
        r.passed = requireBool(m, "passed");
        return r;
    } catch (const JSONMemberError&) {
        // Drops the partly filled report. Only member errors end here; any other exception goes on
        // to the caller.
        return std::nullopt;
    }
}

// The code is replaced in the tree, before encoding, because encoding would change its
// surroundings. A line break right before the code becomes a backslash and the letter "n", and
// with a letter in front the code would no longer count as standing alone. An empty code leaves
// the values as they are.
std::string PlatformFlowReport::redactedText(std::string_view code) const {
    return PlatformFlowDiagnostic::redactValues(json(), code).encoded(true) + "\n";
}

// The text is complete before writeAtomically is called, so a number that cannot be encoded throws
// while an earlier report at this path is still untouched. The mode is octal: the owner may read
// and write, others nothing.
void PlatformFlowReport::write(const std::filesystem::path& reportPath,
                               std::string_view code) const {
    FileIO::writeAtomically(redactedText(code), reportPath, 0600);
}

}  // namespace tolvane
