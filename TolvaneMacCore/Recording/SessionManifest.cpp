/*
 * Fills in a recording's manifest when it stops and converts it to and from JSON. RecordingStore
 * writes what json returns and reads it back through fromBytes, which parses the text and hands it
 * to decode. finish turns the recorder's report and the stop reason into the final status and
 * sizes, but saves nothing: the caller must write the manifest afterwards. The capture scope has
 * three states, absent, null and text, and both directions keep them apart.
 */
#include "TolvaneMacCore/Recording/SessionManifest.hpp"

#include <algorithm>

#include "TolvaneCore/Json/JSONMembers.hpp"

namespace tolvane {

// Parameters share the members' names: in each initialiser the outer name is the member and the
// inner one the parameter. Code added to the body would see the moved-from parameters unless it
// used this->.
SessionManifest::SessionManifest(std::string sessionId, std::string participationId,
                                 std::int64_t startedAtUnixMs, std::string status,
                                 std::optional<std::string> endReason, std::int64_t activeMs,
                                 std::int64_t pausedMs, std::string fileName,
                                 std::int64_t fileBytes, std::string appVersion)
    : sessionId(std::move(sessionId)),
      participationId(std::move(participationId)),
      startedAtUnixMs(startedAtUnixMs),
      status(std::move(status)),
      endReason(std::move(endReason)),
      activeMs(activeMs),
      pausedMs(pausedMs),
      fileName(std::move(fileName)),
      fileBytes(fileBytes),
      appVersion(std::move(appVersion)) {}

// An absent field and a field holding null look the same to the caller; json is where they differ.
std::optional<std::string> SessionManifest::captureScope() const {
    if (!scopeField) return std::nullopt;
    return scopeField->value;
}

// Passing nothing removes the key altogether. A null scope therefore comes from decode, not from
// here.
void SessionManifest::setCaptureScope(std::optional<std::string> scope) {
    if (!scope) {
        scopeField.reset();
    } else {
        scopeField = LenientString{std::move(scope)};
    }
}

// Accepts 1 to 40 bytes of a-z, 0-9 and underscore and replaces anything else as a whole: "window"
// is kept, while "Window", an empty text or a missing scope becomes "application". The stored
// scope is not changed.
std::string SessionManifest::uploadCaptureScope() const {
    const auto scope = captureScope();
    if (scope && !scope->empty() && scope->size() <= 40 &&
        std::all_of(scope->begin(), scope->end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        })) {
        return *scope;
    }
    return "application";
}

// Overwrites the outcome fields and leaves the ids, start time, file name and app version alone.
void SessionManifest::finish(const RecordingReport& report, StopReason reason,
                             std::int64_t pausedMsArgument, std::int64_t pauseCountArgument,
                             std::int64_t finishedAtUnixMs, bool requiringAudio) {
    const FinishedClip clip = report.finishedClip();
    // One recorded error is enough to fail this, even when the file has video and bytes.
    bool finalized =
        !clip.hadErrors && clip.hasVideo && clip.fileBytes > 0 && !clip.filePath.empty();
    // Both the microphone and the game track must have made it into the file.
    if (requiringAudio && report.audioTrackCount != std::optional<std::int64_t>(2))
        finalized = false;
    recorderFinalized = finalized;
    // Completion needs both a finalized file and a completing reason, so recorderFinalized can be
    // true on an "interrupted" clip. Either status replaces "recording", which takes the clip out
    // of unfinishedClips once the manifest is written.
    status = finalized && stop_reason::isCompletion(reason) ? "completed" : "interrupted";
    endReason = std::string(stop_reason::rawValue(reason));
    activeMs = clip.durationMs;
    // Two measurements of the same pauses: the larger wins, so 1200 from the clip and 1500 from
    // the caller store 1500.
    pausedMs = std::max(clip.pausedMs, pausedMsArgument);
    pauseCount = pauseCountArgument;
    updatedAtUnixMs = finishedAtUnixMs;
    captureWidth = report.captureWidth;
    captureHeight = report.captureHeight;
    // A report without a scope clears one set earlier.
    setCaptureScope(report.captureScope);
    audioTrackCount = report.audioTrackCount;
    // The size is stored even when the file was not finalized.
    fileBytes = report.fileBytes;
}

// Absent optional fields leave out their key rather than writing null, so decoding the result
// gives them back as absent.
JSONValue SessionManifest::json() const {
    JSONValue::Object o;
    o["schemaVersion"] = schemaVersion;
    o["sessionId"] = sessionId;
    o["participationId"] = participationId;
    o["startedAtUnixMs"] = startedAtUnixMs;
    o["status"] = status;
    if (endReason) o["endReason"] = *endReason;
    o["activeMs"] = activeMs;
    o["pausedMs"] = pausedMs;
    o["fileName"] = fileName;
    o["fileBytes"] = fileBytes;
    o["appVersion"] = appVersion;
    if (recordingContextId) o["recordingContextId"] = *recordingContextId;
    if (recorderFinalized) o["recorderFinalized"] = *recorderFinalized;
    if (updatedAtUnixMs) o["updatedAtUnixMs"] = *updatedAtUnixMs;
    if (audioTrackCount) o["audioTrackCount"] = *audioTrackCount;
    if (captureWidth) o["captureWidth"] = *captureWidth;
    if (captureHeight) o["captureHeight"] = *captureHeight;
    if (pauseCount) o["pauseCount"] = *pauseCount;
    if (scopeField) {
        // The exception: a field that is present without text is written as null, which keeps it
        // distinct from a missing key.
        o["captureScope"] = scopeField->value ? JSONValue(*scopeField->value) : JSONValue(nullptr);
    }
    return JSONValue(std::move(o));
}

// A single missing or mistyped required member rejects the whole manifest, so callers do not get a
// half-filled one. The schemaVersion is kept as read and not compared with anything here.
std::optional<SessionManifest> SessionManifest::decode(const JSONValue& value) {
    using namespace json_members;
    try {
        const JSONValue::Object& m = object(value);
        SessionManifest r;
        r.schemaVersion = requireInt(m, "schemaVersion");
        r.sessionId = requireString(m, "sessionId");
        r.participationId = requireString(m, "participationId");
        r.startedAtUnixMs = requireInt(m, "startedAtUnixMs");
        r.status = requireString(m, "status");
        r.endReason = optionalString(m, "endReason");
        r.activeMs = requireInt(m, "activeMs");
        r.pausedMs = requireInt(m, "pausedMs");
        r.fileName = requireString(m, "fileName");
        r.fileBytes = requireInt(m, "fileBytes");
        r.appVersion = requireString(m, "appVersion");
        r.recordingContextId = optionalString(m, "recordingContextId");
        r.recorderFinalized = optionalBool(m, "recorderFinalized");
        r.updatedAtUnixMs = optionalInt(m, "updatedAtUnixMs");
        r.audioTrackCount = optionalInt(m, "audioTrackCount");
        r.captureWidth = optionalInt(m, "captureWidth");
        r.captureHeight = optionalInt(m, "captureHeight");
        r.pauseCount = optionalInt(m, "pauseCount");
        if (const JSONValue* scope = present(m, "captureScope")) {
            // A number, flag, list or object here reads as "no scope".
            r.scopeField = LenientString{scope->stringValue()};
        }
        return r;
    } catch (const JSONMemberError&) {
        return std::nullopt;
    }
}

// Text that is not JSON and JSON that is not a manifest both end as nothing, so the caller cannot
// tell which it was.
std::optional<SessionManifest> SessionManifest::fromBytes(std::string_view bytes) {
    try {
        return decode(JSONValue::parse(bytes));
    } catch (const JSONParseError&) {
        return std::nullopt;
    }
}

}  // namespace tolvane
