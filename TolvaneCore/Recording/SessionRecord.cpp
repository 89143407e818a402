/*
 * Creates the record of one recording, moves it through start and stop, and converts it to and
 * from JSON. A record begins in make, markStarted notes when capture began, and markFinished
 * settles the outcome and the durations; it must come after markStarted, because it takes a
 * missing start time as a failed recording. toJSON and recordFromMembers are mirror images that
 * share their key names, so the two have to change together. Reading is strict apart from the game
 * sound, which falls back to default words instead of failing.
 */
#include "TolvaneCore/Recording/SessionRecord.hpp"

#include <algorithm>

#include "HostKit/Text/ASCII.hpp"
#include "TolvaneCore/Json/JSONMembers.hpp"

namespace tolvane {

namespace {

using Object = JSONValue::Object;

using namespace json_members;

// Strict reader for a map of text to text: a single value that is not a string rejects the whole
// record. The error carries the key of the map, not the name of the bad entry, so a number under
// "terms" in "consentVersions" is reported as "consentVersions". It throws
// SessionRecordDecodingError directly, which fromJSON lets through unchanged.
std::map<std::string, std::string> requiredMap(const Object& object, const char* key) {
    std::map<std::string, std::string> out;
    for (const auto& [name, entry] : requireObject(object, key)) {
        if (entry.kind() != JSONValue::Kind::string) throw SessionRecordDecodingError(key);
        out.emplace(name, *entry.stringValue());
    }
    return out;
}
// Integers are JSON integers or integral doubles; anything else reads as absent.
std::optional<std::int64_t> lenientInt(const JSONValue& value) {
    if (value.kind() != JSONValue::Kind::integer && value.kind() != JSONValue::Kind::number)
        return std::nullopt;
    return value.int64Value();
}
// Lenient once it is an object: a missing or mistyped status reads as
// "unavailable" with "capture_failed", other mistyped members as absent.
std::optional<GameAudioRecord> optionalGameAudio(const Object& object, const char* key) {
    const Object* game = optionalObject(object, key);
    if (!game) return std::nullopt;
    GameAudioRecord record;
    const JSONValue* status = present(*game, "status");
    // In this fallback a stored reason is ignored, while the members below are still read. For
    // example a status of 5 with reason "size_limit" and samples 10 gives "unavailable",
    // "capture_failed" and 10 samples.
    if (!status || status->kind() != JSONValue::Kind::string) {
        record.status = "unavailable";
        record.reason = "capture_failed";
    } else {
        // The text is taken as it stands and not checked against the known status words, so code
        // that uses it must expect others.
        record.status = *status->stringValue();
        const JSONValue* reason = present(*game, "reason");
        if (reason && reason->kind() == JSONValue::Kind::string)
            record.reason = reason->stringValue();
    }
    if (const JSONValue* samples = present(*game, "samples")) record.samples = lenientInt(*samples);
    if (const JSONValue* seen = present(*game, "signalSeen")) record.signalSeen = seen->boolValue();
    if (const JSONValue* merged = present(*game, "mergedAtUnixMs"))
        record.mergedAtUnixMs = lenientInt(*merged);
    return record;
}

// The writing side of requiredMap. An empty map becomes an empty object, not a missing key,
// because the reader requires the key.
JSONValue stringMap(const std::map<std::string, std::string>& map) {
    Object out;
    for (const auto& [key, value] : map) out.emplace(key, JSONValue(value));
    return JSONValue(std::move(out));
}
// The status is written even when it is empty, because a missing one would be read back as
// "unavailable" with "capture_failed" and so change the record. The other members may be left out,
// since the reader takes their absence as no value.
JSONValue gameAudioJSON(const GameAudioRecord& game) {
    Object out{{"status", JSONValue(game.status)}};
    if (game.reason) out.emplace("reason", JSONValue(*game.reason));
    if (game.samples) out.emplace("samples", JSONValue(*game.samples));
    if (game.signalSeen) out.emplace("signalSeen", JSONValue(*game.signalSeen));
    if (game.mergedAtUnixMs) out.emplace("mergedAtUnixMs", JSONValue(*game.mergedAtUnixMs));
    return JSONValue(std::move(out));
}

// Declared early because fromJSON calls it before its body appears. The body stands in a second
// unnamed namespace further down, which within one source file is the same namespace as this one.
SessionRecord recordFromMembers(const Object& object);

// Empty text counts as blank too, since all_of is true for an empty range. The character is taken
// as unsigned because isspace is undefined for negative values, which bytes above 127 can be where
// char is signed.
bool isBlank(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](unsigned char c) { return std::isspace(c) != 0; });
}

}  // namespace

SessionRecord SessionRecord::make(const RecordingRequest& request, const std::string& sessionId,
                                  std::int64_t createdAtUnixMs, std::int64_t createdAtElapsedMs) {
    SessionRecord record =
        make(sessionId, request.participationId, request.codeName, request.consentVersions,
             request.localConsentAcceptedAtUnixMs, createdAtUnixMs, createdAtElapsedMs,
             request.recordingContextId, "ios", "replaykit_broadcast");
    // The longer make has no parameter for this, so it is set afterwards. A record built by
    // calling that one directly leaves the field absent, and its JSON then has no "isOnboarding"
    // key.
    record.isOnboarding = request.isOnboarding;
    return record;
}

// Fills the members known before capture and leaves the rest at their defaults, so the start, stop
// and upload fields are absent until something sets them. The arguments are stored without checks:
// an empty participation id is accepted here, but makes the record a legacy one that cannot be
// uploaded.
SessionRecord SessionRecord::make(const std::string& sessionId, const std::string& participationId,
                                  const std::string& codeName,
                                  std::map<std::string, std::string> consentVersions,
                                  std::optional<std::int64_t> localConsentAcceptedAtUnixMs,
                                  std::int64_t createdAtUnixMs, std::int64_t createdAtElapsedMs,
                                  std::optional<std::string> recordingContextId,
                                  std::string platform, std::string captureScope) {
    SessionRecord record;
    record.schemaVersion = currentSchemaVersion;
    // Only new records are lower-cased; fromJSON keeps the stored spelling. Compare ids in lower
    // case: an id given as "AB12" is held as "ab12".
    record.sessionId = ASCII::lowercased(sessionId);
    record.participationId = participationId;
    record.recordingContextId = std::move(recordingContextId);
    record.codeName = codeName;
    record.platform = std::move(platform);
    record.state = "preparing";
    record.createdAtUnixMs = createdAtUnixMs;
    record.createdAtElapsedMs = createdAtElapsedMs;
    // This is only a label, and no clock is read here. The elapsed times handed to make,
    // markStarted and markFinished must come from this clock, or their differences mean nothing.
    record.clock = "darwin.CLOCK_MONOTONIC";
    record.audioSource = "microphone";
    record.consentVersions = std::move(consentVersions);
    record.localConsentAcceptedAtUnixMs = localConsentAcceptedAtUnixMs;
    record.videoFile = "recording.mp4";
    record.uploadState = "pending";
    record.captureScope = std::move(captureScope);
    return record;
}

// The elapsed time stored here is more than information: markFinished tests whether it is present
// to decide if the recording ever started. The earlier state is not checked, so the caller must
// keep the order of calls.
void SessionRecord::markStarted(std::int64_t unixMs, std::int64_t elapsedMs) {
    state = "recording";
    startedAtUnixMs = unixMs;
    startedAtElapsedMs = elapsedMs;
}

// Settles the outcome first and the times second, so that a failed or never started recording
// still gets its state, reasons, end times and size. The media duration is stored as given, even
// when absent, and is independent of the durations taken from the ledger.
void SessionRecord::markFinished(bool userRequested, bool stopOK, const std::string& stopReason,
                                 const std::optional<PauseLedger>& ledger, std::int64_t endedAtUnix,
                                 std::int64_t endedAtElapsed, std::int64_t bytes,
                                 std::optional<std::int64_t> mediaDuration) {
    // A recording that never started cannot finish well.
    const bool ok = stopOK && startedAtElapsedMs.has_value();
    // Uses ok and not stopOK, so a clean stop of a recording that never started is passed on as a
    // failure.
    state = RecordingPolicy::terminalState(userRequested, ok);
    reason = stopReason;
    terminalReason = stopReason;
    // An empty file does not count as finalised even after a good stop: ok with 0 bytes gives
    // false, ok with 1 byte gives true. For an "interrupted" record this value decides whether it
    // can be uploaded.
    recorderFinalized = ok && bytes > 0;
    endedAtUnixMs = endedAtUnix;
    endedAtElapsedMs = endedAtElapsed;
    videoBytes = bytes;
    mediaDurationMs = mediaDuration;
    // Without a ledger the count is a definite 0, but the three durations are not touched. If they
    // were absent before, effectiveActiveDurationMs gives 0 even when a media duration is known.
    if (!ledger) {
        pauseCount = 0;
        return;
    }
    pauseCount = ledger->pauseCount;
    // The pause count is kept, but without a start there is no span to measure, so the durations
    // are left as they were.
    if (!startedAtElapsedMs) return;
    // The three durations are taken at the same end time, so they describe the same stretch of the
    // recording.
    durationMs = ledger->spanMs(endedAtElapsed);
    pausedDurationMs = ledger->pausedMs(endedAtElapsed);
    activeDurationMs = ledger->activeMs(endedAtElapsed);
}

// The presence test must come first, as it guards the dereference. An id made only of spaces
// counts as missing.
bool SessionRecord::isLegacy() const { return !participationId || isBlank(*participationId); }

bool SessionRecord::isUploadable() const {
    if (isLegacy()) return false;
    if (state == "completed") return true;
    // Comparing with an optional that holds true makes an absent value fail like false, so an
    // interrupted record that never got its finalised flag is not uploadable. A "completed" record
    // has already returned above without this test.
    return state == "interrupted" && recorderFinalized == std::optional<bool>(true);
}

// Presence decides, not size: an active duration of 0 is returned as 0 even if durationMs is 5000.
std::int64_t SessionRecord::effectiveActiveDurationMs() const {
    if (activeDurationMs) return *activeDurationMs;
    if (durationMs) return *durationMs;
    return 0;
}

JSONValue SessionRecord::toJSON() const {
    const SessionRecord& r = *this;
    Object out;
    // The members written without a test, from here to "videoFile", are the same ones
    // recordFromMembers requires. Putting a condition on one of them would produce records that
    // cannot be read back.
    out.emplace("schemaVersion", JSONValue(r.schemaVersion));
    out.emplace("sessionId", JSONValue(r.sessionId));
    if (r.participationId) out.emplace("participationId", JSONValue(*r.participationId));
    if (r.recordingContextId) out.emplace("recordingContextId", JSONValue(*r.recordingContextId));
    // The test asks whether a value is held, not whether it is true. A stored false is therefore
    // written and stays distinct from absent, as with the other optional flags below.
    if (r.isOnboarding) out.emplace("isOnboarding", JSONValue(*r.isOnboarding));
    if (r.codeName) out.emplace("codeName", JSONValue(*r.codeName));
    out.emplace("platform", JSONValue(r.platform));
    out.emplace("state", JSONValue(r.state));
    out.emplace("createdAtUnixMs", JSONValue(r.createdAtUnixMs));
    out.emplace("createdAtElapsedMs", JSONValue(r.createdAtElapsedMs));
    out.emplace("clock", JSONValue(r.clock));
    out.emplace("audioSource", JSONValue(r.audioSource));
    out.emplace("consentVersions", stringMap(r.consentVersions));
    if (r.localConsentAcceptedAtUnixMs)
        out.emplace("localConsentAcceptedAtUnixMs", JSONValue(*r.localConsentAcceptedAtUnixMs));
    out.emplace("videoFile", JSONValue(r.videoFile));
    if (r.uploadState) out.emplace("uploadState", JSONValue(*r.uploadState));
    if (r.device) out.emplace("device", r.device->toJSON());
    if (r.captureWidth) out.emplace("captureWidth", JSONValue(*r.captureWidth));
    if (r.captureHeight) out.emplace("captureHeight", JSONValue(*r.captureHeight));
    if (r.sourceWidth) out.emplace("sourceWidth", JSONValue(*r.sourceWidth));
    if (r.sourceHeight) out.emplace("sourceHeight", JSONValue(*r.sourceHeight));
    if (r.captureScope) out.emplace("captureScope", JSONValue(*r.captureScope));
    if (r.gameOrientation) out.emplace("gameOrientation", JSONValue(*r.gameOrientation));
    if (r.videoOrientation) out.emplace("videoOrientation", JSONValue(*r.videoOrientation));
    if (r.orientationChanges) out.emplace("orientationChanges", JSONValue(*r.orientationChanges));
    if (r.videoCodec) out.emplace("videoCodec", JSONValue(*r.videoCodec));
    if (r.videoBitRate) out.emplace("videoBitRate", JSONValue(*r.videoBitRate));
    if (r.videoFrameRate) out.emplace("videoFrameRate", JSONValue(*r.videoFrameRate));
    if (r.audioCodec) out.emplace("audioCodec", JSONValue(*r.audioCodec));
    if (r.audioBitRate) out.emplace("audioBitRate", JSONValue(*r.audioBitRate));
    if (r.audioSampleRate) out.emplace("audioSampleRate", JSONValue(*r.audioSampleRate));
    if (r.audioChannels) out.emplace("audioChannels", JSONValue(*r.audioChannels));
    if (r.maxFileBytes) out.emplace("maxFileBytes", JSONValue(*r.maxFileBytes));
    if (r.orientationPolicy) out.emplace("orientationPolicy", JSONValue(*r.orientationPolicy));
    if (r.micSignalSeen) out.emplace("micSignalSeen", JSONValue(*r.micSignalSeen));
    if (r.micSignalMs) out.emplace("micSignalMs", JSONValue(*r.micSignalMs));
    if (r.micAudioSamples) out.emplace("micAudioSamples", JSONValue(*r.micAudioSamples));
    if (r.gameAudio) out.emplace("gameAudio", gameAudioJSON(*r.gameAudio));
    if (r.stopSource) out.emplace("stopSource", JSONValue(*r.stopSource));
    if (r.startRequestedAtElapsedMs)
        out.emplace("startRequestedAtElapsedMs", JSONValue(*r.startRequestedAtElapsedMs));
    if (r.startedAtUnixMs) out.emplace("startedAtUnixMs", JSONValue(*r.startedAtUnixMs));
    if (r.startedAtElapsedMs) out.emplace("startedAtElapsedMs", JSONValue(*r.startedAtElapsedMs));
    if (r.reason) out.emplace("reason", JSONValue(*r.reason));
    if (r.terminalReason) out.emplace("terminalReason", JSONValue(*r.terminalReason));
    if (r.recorderFinalized) out.emplace("recorderFinalized", JSONValue(*r.recorderFinalized));
    if (r.endedAtUnixMs) out.emplace("endedAtUnixMs", JSONValue(*r.endedAtUnixMs));
    if (r.endedAtElapsedMs) out.emplace("endedAtElapsedMs", JSONValue(*r.endedAtElapsedMs));
    if (r.videoBytes) out.emplace("videoBytes", JSONValue(*r.videoBytes));
    if (r.pauseCount) out.emplace("pauseCount", JSONValue(*r.pauseCount));
    if (r.durationMs) out.emplace("durationMs", JSONValue(*r.durationMs));
    if (r.pausedDurationMs) out.emplace("pausedDurationMs", JSONValue(*r.pausedDurationMs));
    if (r.activeDurationMs) out.emplace("activeDurationMs", JSONValue(*r.activeDurationMs));
    if (r.mediaDurationMs) out.emplace("mediaDurationMs", JSONValue(*r.mediaDurationMs));
    if (r.uploadId) out.emplace("uploadId", JSONValue(*r.uploadId));
    if (r.uploadError) out.emplace("uploadError", JSONValue(*r.uploadError));
    if (r.uploadedParts) out.emplace("uploadedParts", JSONValue(*r.uploadedParts));
    if (r.uploadProgress) out.emplace("uploadProgress", JSONValue(*r.uploadProgress));
    if (r.uploadedAtUnixMs) out.emplace("uploadedAtUnixMs", JSONValue(*r.uploadedAtUnixMs));
    if (r.remoteChecksumSha256)
        out.emplace("remoteChecksumSha256", JSONValue(*r.remoteChecksumSha256));
    if (r.acceptedActiveMs) out.emplace("acceptedActiveMs", JSONValue(*r.acceptedActiveMs));
    if (r.measuredDurationMs) out.emplace("measuredDurationMs", JSONValue(*r.measuredDurationMs));
    if (r.localVideoDeleted) out.emplace("localVideoDeleted", JSONValue(*r.localVideoDeleted));
    if (r.localVideoBytes) out.emplace("localVideoBytes", JSONValue(*r.localVideoBytes));
    if (r.localVideoDeletedAtUnixMs)
        out.emplace("localVideoDeletedAtUnixMs", JSONValue(*r.localVideoDeletedAtUnixMs));
    if (r.recoveredAtUnixMs) out.emplace("recoveredAtUnixMs", JSONValue(*r.recoveredAtUnixMs));
    return JSONValue(std::move(out));
}

// The member helpers report a bad member as JSONMemberError; it becomes the one error type the
// store expects, with the failing key kept. An exception of another type passes through as it is.
SessionRecord SessionRecord::fromJSON(const JSONValue& value) {
    try {
        return recordFromMembers(json_members::object(value));
    } catch (const json_members::JSONMemberError& error) {
        throw SessionRecordDecodingError(error.key);
    }
}

namespace {

// Reads the members in the order toJSON writes them. The first bad one throws and the half-filled
// record is dropped, so the error names only that key. Keys not listed here are ignored, which
// means they disappear when the record is next saved.
SessionRecord recordFromMembers(const Object& object) {
    SessionRecord r;
    // The number is kept as read and not compared with currentSchemaVersion, so a record stored
    // with 1 is loaded and saved again as 1.
    r.schemaVersion = requireInt(object, "schemaVersion");
    r.sessionId = requireString(object, "sessionId");
    r.participationId = optionalString(object, "participationId");
    r.recordingContextId = optionalString(object, "recordingContextId");
    r.isOnboarding = optionalBool(object, "isOnboarding");
    r.codeName = optionalString(object, "codeName");
    r.platform = requireString(object, "platform");
    r.state = requireString(object, "state");
    r.createdAtUnixMs = requireInt(object, "createdAtUnixMs");
    r.createdAtElapsedMs = requireInt(object, "createdAtElapsedMs");
    r.clock = requireString(object, "clock");
    r.audioSource = requireString(object, "audioSource");
    r.consentVersions = requiredMap(object, "consentVersions");
    r.localConsentAcceptedAtUnixMs = optionalInt(object, "localConsentAcceptedAtUnixMs");
    r.videoFile = requireString(object, "videoFile");
    r.uploadState = optionalString(object, "uploadState");
    // The first call makes sure that the member is an object; the second fetches the same member
    // as a JSONValue, the form that DeviceSnapshot reads.
    if (optionalObject(object, "device") != nullptr) {
        r.device = DeviceSnapshot::fromJSON(*present(object, "device"));
    }
    r.captureWidth = optionalInt(object, "captureWidth");
    r.captureHeight = optionalInt(object, "captureHeight");
    r.sourceWidth = optionalInt(object, "sourceWidth");
    r.sourceHeight = optionalInt(object, "sourceHeight");
    r.captureScope = optionalString(object, "captureScope");
    r.gameOrientation = optionalString(object, "gameOrientation");
    r.videoOrientation = optionalInt(object, "videoOrientation");
    r.orientationChanges = optionalInt(object, "orientationChanges");
    r.videoCodec = optionalString(object, "videoCodec");
    r.videoBitRate = optionalInt(object, "videoBitRate");
    r.videoFrameRate = optionalInt(object, "videoFrameRate");
    r.audioCodec = optionalString(object, "audioCodec");
    r.audioBitRate = optionalInt(object, "audioBitRate");
    r.audioSampleRate = optionalInt(object, "audioSampleRate");
    r.audioChannels = optionalInt(object, "audioChannels");
    r.maxFileBytes = optionalInt(object, "maxFileBytes");
    r.orientationPolicy = optionalString(object, "orientationPolicy");
    r.micSignalSeen = optionalBool(object, "micSignalSeen");
    r.micSignalMs = optionalInt(object, "micSignalMs");
    r.micAudioSamples = optionalInt(object, "micAudioSamples");
    // The inside of this object is read leniently, so damaged game-sound facts do not cost the
    // whole recording its record.
    r.gameAudio = optionalGameAudio(object, "gameAudio");
    r.stopSource = optionalString(object, "stopSource");
    r.startRequestedAtElapsedMs = optionalInt(object, "startRequestedAtElapsedMs");
    r.startedAtUnixMs = optionalInt(object, "startedAtUnixMs");
    // Restoring this lets markFinished work on a reloaded record: with it absent, the recording
    // would count as never started.
    r.startedAtElapsedMs = optionalInt(object, "startedAtElapsedMs");
    r.reason = optionalString(object, "reason");
    r.terminalReason = optionalString(object, "terminalReason");
    r.recorderFinalized = optionalBool(object, "recorderFinalized");
    r.endedAtUnixMs = optionalInt(object, "endedAtUnixMs");
    r.endedAtElapsedMs = optionalInt(object, "endedAtElapsedMs");
    r.videoBytes = optionalInt(object, "videoBytes");
    r.pauseCount = optionalInt(object, "pauseCount");
    r.durationMs = optionalInt(object, "durationMs");
    r.pausedDurationMs = optionalInt(object, "pausedDurationMs");
    r.activeDurationMs = optionalInt(object, "activeDurationMs");
    r.mediaDurationMs = optionalInt(object, "mediaDurationMs");
    r.uploadId = optionalString(object, "uploadId");
    r.uploadError = optionalString(object, "uploadError");
    r.uploadedParts = optionalInt(object, "uploadedParts");
    r.uploadProgress = optionalInt(object, "uploadProgress");
    r.uploadedAtUnixMs = optionalInt(object, "uploadedAtUnixMs");
    r.remoteChecksumSha256 = optionalString(object, "remoteChecksumSha256");
    r.acceptedActiveMs = optionalInt(object, "acceptedActiveMs");
    r.measuredDurationMs = optionalInt(object, "measuredDurationMs");
    r.localVideoDeleted = optionalBool(object, "localVideoDeleted");
    r.localVideoBytes = optionalInt(object, "localVideoBytes");
    r.localVideoDeletedAtUnixMs = optionalInt(object, "localVideoDeletedAtUnixMs");
    // A new optional member needs a line here and one in toJSON under the same key. With only one
    // of the two, its value is lost over a save and load without an error.
    r.recoveredAtUnixMs = optionalInt(object, "recoveredAtUnixMs");
    return r;
}

}  // namespace

}  // namespace tolvane
