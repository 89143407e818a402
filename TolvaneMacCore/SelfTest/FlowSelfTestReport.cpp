/*
 * Converts a self-test report to a JSON object and back, and saves it to disk. json and decode are
 * mirrored lists of the same keys, so a field added to one has to be added to the other with the
 * same type; a required key that json does not write would make decode turn down every report.
 * write sends the result of json through ReportFile. Nested values, the tracks and the window
 * frames, are built and read element by element.
 */
#include "TolvaneMacCore/SelfTest/FlowSelfTestReport.hpp"

#include "TolvaneMacCore/SelfTest/ReportFile.hpp"
#include "TolvaneMacCore/SelfTest/ReportListFields.hpp"

namespace tolvane {

namespace {

// Keeps the order of the tracks and gives each one the two keys that decode asks for. No tracks
// give an empty array rather than a missing key, which decode would refuse.
JSONValue trackList(const std::vector<RecordingReport::Track>& tracks) {
    JSONValue::Array array;
    for (const auto& track : tracks) {
        array.emplace_back(
            JSONValue::Object{{"kind", track.kind}, {"durationSeconds", track.durationSeconds}});
    }
    return JSONValue(std::move(array));
}

}  // namespace

JSONValue FlowSelfTestReport::json() const {
    using namespace json_members;
    JSONValue::Object o;
    o["scenario"] = scenario;
    o["stages"] = stringList(stages);
    // Written only when set, so a reader can tell a run without a stop reason from one that has
    // it. The two manifest fields below follow the same rule, and decode reads all three with
    // optionalString.
    if (stopReason) o["stopReason"] = *stopReason;
    o["expectedStopReason"] = expectedStopReason;
    o["summaryDurationSeconds"] = summaryDurationSeconds;
    o["summaryPausedSeconds"] = summaryPausedSeconds;
    o["creditedSeconds"] = creditedSeconds;
    o["requirementMet"] = requirementMet;
    o["filePath"] = filePath;
    o["fileBytes"] = fileBytes;
    o["wallSeconds"] = wallSeconds;
    o["pickerCount"] = pickerCount;
    o["pickerContainsRecorder"] = pickerContainsRecorder;
    o["pickerContainsGame"] = pickerContainsGame;
    o["pickerPreselectedGame"] = pickerPreselectedGame;
    o["notices"] = stringList(notices);
    o["focusRestores"] = focusRestores;
    if (manifestStatus) o["manifestStatus"] = *manifestStatus;
    if (manifestEndReason) o["manifestEndReason"] = *manifestEndReason;
    o["tracks"] = trackList(tracks);
    o["windowPixelWidth"] = windowPixelWidth;
    o["windowPixelHeight"] = windowPixelHeight;
    o["displayPixelWidth"] = displayPixelWidth;
    o["displayPixelHeight"] = displayPixelHeight;
    o["expectedVideoWidth"] = expectedVideoWidth;
    o["expectedVideoHeight"] = expectedVideoHeight;
    o["windowChangesSeen"] = windowChangesSeen;
    // Frames form an array of arrays: two frames seen become [[x, y, width, height], [x, y, width,
    // height]]. With none seen the outer array is empty, but the key is still written because
    // decode requires it.
    JSONValue::Array frames;
    for (const auto& frame : seenWindowFrames) frames.push_back(doubleList(frame));
    o["seenWindowFrames"] = JSONValue(std::move(frames));
    o["displayFramePoints"] = doubleList(displayFramePoints);
    o["cursorPoint"] = doubleList(cursorPoint);
    o["errors"] = stringList(errors);
    return JSONValue(std::move(o));
}

std::optional<FlowSelfTestReport> FlowSelfTestReport::decode(const JSONValue& value) {
    using namespace json_members;
    // One try block spans the whole read, as the member helpers signal a problem by throwing
    // JSONMemberError. The report being filled is local to it, so a failure halfway discards the
    // fields already read and the caller gets no partial report.
    try {
        const JSONValue::Object& m = object(value);
        FlowSelfTestReport r;
        r.scenario = requireString(m, "scenario");
        r.stages = requireStrings(m, "stages");
        r.stopReason = optionalString(m, "stopReason");
        r.expectedStopReason = requireString(m, "expectedStopReason");
        r.summaryDurationSeconds = requireDouble(m, "summaryDurationSeconds");
        r.summaryPausedSeconds = requireDouble(m, "summaryPausedSeconds");
        r.creditedSeconds = requireDouble(m, "creditedSeconds");
        r.requirementMet = requireBool(m, "requirementMet");
        r.filePath = requireString(m, "filePath");
        r.fileBytes = requireInt(m, "fileBytes");
        r.wallSeconds = requireDouble(m, "wallSeconds");
        r.pickerCount = requireInt(m, "pickerCount");
        r.pickerContainsRecorder = requireBool(m, "pickerContainsRecorder");
        r.pickerContainsGame = requireBool(m, "pickerContainsGame");
        r.pickerPreselectedGame = requireBool(m, "pickerPreselectedGame");
        r.notices = requireStrings(m, "notices");
        r.focusRestores = requireInt(m, "focusRestores");
        r.manifestStatus = optionalString(m, "manifestStatus");
        r.manifestEndReason = optionalString(m, "manifestEndReason");
        // A single track with a missing or mistyped member fails the whole report; it is not
        // skipped, so the decoded list is as long as the stored one.
        for (const JSONValue& element : requireArray(m, "tracks")) {
            const JSONValue::Object& t = object(element);
            r.tracks.push_back({requireString(t, "kind"), requireDouble(t, "durationSeconds")});
        }
        r.windowPixelWidth = requireInt(m, "windowPixelWidth");
        r.windowPixelHeight = requireInt(m, "windowPixelHeight");
        r.displayPixelWidth = requireInt(m, "displayPixelWidth");
        r.displayPixelHeight = requireInt(m, "displayPixelHeight");
        r.expectedVideoWidth = requireInt(m, "expectedVideoWidth");
        r.expectedVideoHeight = requireInt(m, "expectedVideoHeight");
        r.windowChangesSeen = requireInt(m, "windowChangesSeen");
        for (const JSONValue& frame : requireArray(m, "seenWindowFrames")) {
            // A frame is an unnamed array element, so its kind is tested by hand before the
            // pointer is dereferenced. Throwing the same error type as the helpers brings it to
            // the catch below.
            if (frame.arrayPtr() == nullptr) {
                throw JSONMemberError("seenWindowFrames", JSONMemberError::Reason::wrongKind,
                                      JSONMemberError::Expected::array);
            }
            // The count of numbers is not tested in this function, so code that indexes a decoded
            // frame has to look at its size first.
            r.seenWindowFrames.push_back(requireDoubles(*frame.arrayPtr()));
        }
        r.displayFramePoints = requireDoubles(m, "displayFramePoints");
        r.cursorPoint = requireDoubles(m, "cursorPoint");
        r.errors = requireStrings(m, "errors");
        return r;
    } catch (const JSONMemberError&) {
        // Only member errors become an empty result; another exception, such as a failed
        // allocation, passes on to the caller.
        return std::nullopt;
    }
}

void FlowSelfTestReport::write(const std::filesystem::path& reportPath) const {
    // The JSON value is complete before ReportFile is called, so a failure while building it
    // happens before the file is touched.
    ReportFile::write(json(), reportPath);
}

}  // namespace tolvane
