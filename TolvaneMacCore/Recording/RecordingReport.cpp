/*
 * Carries a capture report in two directions: condensed into the clip summary the rest of the flow
 * uses, and to and from a JSON tree. The writer and the decoder share no key table, so a key
 * renamed or added in one must be changed in the other too. Decoding is all or nothing, and a
 * report with one bad member yields no report at all.
 */
#include "TolvaneMacCore/Recording/RecordingReport.hpp"

#include <cmath>

#include "TolvaneCore/Json/JSONMembers.hpp"

namespace tolvane {

namespace {

// Seconds to whole milliseconds, halves away from zero. The capture only
// produces values from 64-bit nanosecond counts; anything else (a report read
// from elsewhere) saturates instead of overflowing.
std::int64_t milliseconds(double seconds) {
    // A product of 1.5 becomes 2 and -1.5 becomes -2.
    const double ms = seconds * 1000.0;
    // NaN has to be caught first, because it fails both range comparisons below and would reach
    // the rounding call, which has no defined result for it.
    if (std::isnan(ms)) return 0;
    // A double cannot hold this number exactly and rounds it up to 2^63, one past the largest
    // 64-bit value. That is why the upper test uses >= and not >.
    constexpr double limit = 9223372036854775807.0;
    if (ms >= limit) return INT64_MAX;
    if (ms <= -limit) return INT64_MIN;
    return static_cast<std::int64_t>(std::llround(ms));
}

JSONValue strings(const std::vector<std::string>& list) {
    JSONValue::Array array;
    for (const auto& text : list) array.emplace_back(text);
    return JSONValue(std::move(array));
}

// One element that is not a string rejects the whole list, and the error carries the list's key,
// not the element's position.
std::vector<std::string> requireStrings(const JSONValue::Object& members, std::string_view key) {
    using namespace json_members;
    std::vector<std::string> list;
    for (const JSONValue& element : requireArray(members, key)) {
        auto text = element.stringValue();
        if (!text)
            throw JSONMemberError(std::string(key), JSONMemberError::Reason::wrongKind,
                                  JSONMemberError::Expected::string);
        list.push_back(std::move(*text));
    }
    return list;
}

}  // namespace

FinishedClip RecordingReport::finishedClip() const {
    FinishedClip clip;
    clip.durationMs = milliseconds(timelineSeconds);
    clip.pausedMs = milliseconds(pausedSeconds);
    // A file without bytes gives an empty path, so a path is passed on only when something was
    // written.
    clip.filePath = fileBytes > 0 ? outputPath : std::string();
    clip.fileBytes = fileBytes;
    // Judged from the count of appended frames; the file itself is not opened here.
    clip.hasVideo = videoFramesAppended > 0;
    // A stream error that did not touch the file leaves the clip usable.
    clip.hadErrors = !fileErrors.empty();
    return clip;
}

JSONValue RecordingReport::json() const {
    JSONValue::Object o;
    o["outputPath"] = outputPath;
    o["fileBytes"] = fileBytes;
    o["targetApp"] = targetApp;
    o["captureWidth"] = captureWidth;
    o["captureHeight"] = captureHeight;
    // An absent optional leaves its key out and does not write a null; the decoder reads the same
    // key as optional.
    if (captureScope) o["captureScope"] = *captureScope;
    JSONValue::Array trackList;
    for (const Track& track : tracks) {
        trackList.emplace_back(
            JSONValue::Object{{"kind", track.kind}, {"durationSeconds", track.durationSeconds}});
    }
    o["tracks"] = JSONValue(std::move(trackList));
    if (audioTrackCount) o["audioTrackCount"] = *audioTrackCount;
    o["timelineSeconds"] = timelineSeconds;
    o["pausedSeconds"] = pausedSeconds;
    o["videoFramesAppended"] = videoFramesAppended;
    o["videoFramesDropped"] = videoFramesDropped;
    o["micBuffersAppended"] = micBuffersAppended;
    o["micBuffersDropped"] = micBuffersDropped;
    o["gameBuffersAppended"] = gameBuffersAppended;
    o["gameBuffersDropped"] = gameBuffersDropped;
    o["micLateDropped"] = micLateDropped;
    o["gameLateDropped"] = gameLateDropped;
    o["micSilenceSeconds"] = micSilenceSeconds;
    o["gameSilenceSeconds"] = gameSilenceSeconds;
    o["micPeak"] = micPeak;
    o["gamePeak"] = gamePeak;
    o["micSignalSeen"] = micSignalSeen;
    if (stopReason) o["stopReason"] = *stopReason;
    // Both lists are written even when empty, because the decoder requires their keys.
    o["errors"] = strings(errors);
    o["fileErrors"] = strings(fileErrors);
    return JSONValue(std::move(o));
}

// Fills a local report member by member, so a failure halfway discards it and the caller never
// sees a partly filled one.
std::optional<RecordingReport> RecordingReport::decode(const JSONValue& value) {
    using namespace json_members;
    try {
        const JSONValue::Object& m = object(value);
        RecordingReport r;
        r.outputPath = requireString(m, "outputPath");
        r.fileBytes = requireInt(m, "fileBytes");
        r.targetApp = requireString(m, "targetApp");
        r.captureWidth = requireInt(m, "captureWidth");
        r.captureHeight = requireInt(m, "captureHeight");
        r.captureScope = optionalString(m, "captureScope");
        for (const JSONValue& element : requireArray(m, "tracks")) {
            const JSONValue::Object& t = object(element);
            // The braces fill the track in the order kind, then duration, so this line depends on
            // the order in which Track declares its fields.
            r.tracks.push_back({requireString(t, "kind"), requireDouble(t, "durationSeconds")});
        }
        // Optional like the capture scope and the stop reason: a report without a track count
        // still decodes, whereas a missing frame or buffer counter rejects it.
        r.audioTrackCount = optionalInt(m, "audioTrackCount");
        r.timelineSeconds = requireDouble(m, "timelineSeconds");
        r.pausedSeconds = requireDouble(m, "pausedSeconds");
        r.videoFramesAppended = requireInt(m, "videoFramesAppended");
        r.videoFramesDropped = requireInt(m, "videoFramesDropped");
        r.micBuffersAppended = requireInt(m, "micBuffersAppended");
        r.micBuffersDropped = requireInt(m, "micBuffersDropped");
        r.gameBuffersAppended = requireInt(m, "gameBuffersAppended");
        r.gameBuffersDropped = requireInt(m, "gameBuffersDropped");
        r.micLateDropped = requireInt(m, "micLateDropped");
        r.gameLateDropped = requireInt(m, "gameLateDropped");
        r.micSilenceSeconds = requireDouble(m, "micSilenceSeconds");
        r.gameSilenceSeconds = requireDouble(m, "gameSilenceSeconds");
        r.micPeak = requireDouble(m, "micPeak");
        r.gamePeak = requireDouble(m, "gamePeak");
        r.micSignalSeen = requireBool(m, "micSignalSeen");
        r.stopReason = optionalString(m, "stopReason");
        r.errors = requireStrings(m, "errors");
        r.fileErrors = requireStrings(m, "fileErrors");
        return r;
    } catch (const JSONMemberError&) {
        // Only member errors become an empty result; an exception of another type, such as a
        // failed allocation, still reaches the caller.
        return std::nullopt;
    }
}

}  // namespace tolvane
