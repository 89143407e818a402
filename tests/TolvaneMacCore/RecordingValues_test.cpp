/*
 * Checks the two recording records, the report and the session manifest, through their JSON form
 * and the values derived from them. Most tests take a known good value, change one thing per table
 * row and compare the outcome, so a failing row points at a single field. The last test joins the
 * two: a report goes into the manifest's finish, which decides the closing status and copies the
 * figures over.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TolvaneCore/Json/JSONValue.hpp"
#include "TolvaneMacCore/Recording/RecordingReport.hpp"
#include "TolvaneMacCore/Recording/SessionManifest.hpp"

namespace tolvane {
namespace {

// `base` with `key` set to `value`, or without `key` when there is no value.
JSONValue withMember(JSONValue::Object base, const char* key,
                     const std::optional<JSONValue>& value) {
    // The object arrives by value, so each row edits its own copy and the shared base stays intact
    // for the next.
    if (value) {
        base[key] = *value;
    } else {
        // Removing the key is not the same as storing null, and the decoding tables exercise both:
        // pass no value for the first and JSONValue(nullptr) for the second.
        base.erase(key);
    }
    return JSONValue(std::move(base));
}

// A report of a clean recording with a file, video and both audio tracks.
RecordingReport cleanReport() {
    // Everything finish needs for a completed recording is set here, audio included. The failing
    // rows below break one of these fields at a time, so a default that no longer passes would
    // spoil them together.
    RecordingReport r;
    r.outputPath = "/sessions/x/recording.mp4";
    r.fileBytes = 1'000'000;
    r.captureWidth = 1280;
    r.captureHeight = 720;
    r.captureScope = "window";
    r.audioTrackCount = 2;
    r.timelineSeconds = 61.5;
    r.pausedSeconds = 4.0;
    r.videoFramesAppended = 1800;
    return r;
}

// Builds an equal manifest on every call, which lets a test compare a changed one against a new
// one.
SessionManifest freshManifest() {
    return SessionManifest("0123456789abcdef0123456789abcdef", "p-1", 1'700'000'000'000,
                           "recording", std::nullopt, 0, 0, "recording.mp4", 0, "1.2.1");
}

TEST(RecordingReport, EmptyReportHasTheFixedKeysAndRoundTrips) {
    const RecordingReport empty;
    const JSONValue json = empty.json();
    ASSERT_NE(json.objectPtr(), nullptr);
    // Changes whenever a fixed key is added or removed. The three optional keys below are left out
    // while empty, so they are not part of the 23.
    EXPECT_EQ(json.objectPtr()->size(), 23u);
    for (const char* key : {"captureScope", "audioTrackCount", "stopReason"}) {
        EXPECT_FALSE(json[key].has_value()) << key;
    }
    EXPECT_EQ(RecordingReport::decode(JSONValue::parse(json.encoded(true))), empty);

    // Fills the optional fields and lists that the empty report leaves blank, so the equality
    // check would notice one being dropped on the way through JSON.
    RecordingReport full = cleanReport();
    full.tracks = {{"video", 61.5}, {"audio", 61.25}};
    full.stopReason = "max_size";
    full.micPeak = 0.25;
    full.errors = {"stream failed"};
    full.fileErrors = {"finalized file has no readable video track"};
    EXPECT_EQ(RecordingReport::decode(JSONValue::parse(full.json().encoded())), full);
}

// Seconds become whole milliseconds, rounded to nearest with halves going up: 0.0025 s is 2.5 ms
// and gives 3, while 0.00025 s gives 0. Values beyond the 64-bit range must be clamped first,
// because converting such a double to an integer is undefined behaviour in C++.
TEST(RecordingReport, DigestRoundsAndReadsOnlyFileErrors) {
    struct Row {
        double timeline, paused;
        std::int64_t durationMs, pausedMs;
    };
    for (const Row& row : std::vector<Row>{{12.3456, 0, 12346, 0},
                                           {0.0025, 59.9995, 3, 60000},
                                           {0.00025, 0.0, 0, 0},
                                           {1e300, -1e300, INT64_MAX, INT64_MIN}}) {
        RecordingReport r;
        r.timelineSeconds = row.timeline;
        r.pausedSeconds = row.paused;
        EXPECT_EQ(r.finishedClip().durationMs, row.durationMs) << row.timeline;
        EXPECT_EQ(r.finishedClip().pausedMs, row.pausedMs) << row.paused;
    }

    RecordingReport r;
    r.outputPath = "/x.mp4";
    // A path alone is not enough: with zero bytes written the clip names no file.
    EXPECT_EQ(r.finishedClip().filePath, "");
    r.fileBytes = 1;
    EXPECT_EQ(r.finishedClip().filePath, "/x.mp4");
    r.errors = {"stream error"};
    // Stream errors leave the clip's flag alone; just the errors about the file itself set it.
    EXPECT_FALSE(r.finishedClip().hadErrors);
    r.fileErrors = {"writer failed"};
    EXPECT_TRUE(r.finishedClip().hadErrors);
    r.fileBytes = 1 << 30;
    EXPECT_FALSE(r.finishedClip().hasVideo);  // no frames, however large the file
}

TEST(RecordingReport, DecodingRequiresEveryFieldWithItsType) {
    // Taken from an empty report, so stopReason is already absent and the rows that set it add the
    // key.
    const JSONValue::Object base = *RecordingReport().json().objectValue();
    struct Row {
        const char* key;
        std::optional<JSONValue> value;  // absent: remove the key
        bool decodes;
    };
    // For the optional stopReason, absent and null both decode, but a wrong type rejects the whole
    // report. There is no conversion between types, so 1 is not a boolean and "12" is not a
    // number. The check reaches into lists as well: a track with just its kind fails.
    const std::vector<Row> rows{
        {"tracks", std::nullopt, false},
        {"micSignalSeen", JSONValue(1), false},
        {"fileBytes", JSONValue("12"), false},
        {"stopReason", std::nullopt, true},
        {"stopReason", JSONValue(nullptr), true},
        {"stopReason", JSONValue(3), false},
        {"tracks", JSONValue(JSONValue::Array{JSONValue::Object{{"kind", "video"}}}), false},
        {"unknownKey", JSONValue(true), true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(RecordingReport::decode(withMember(base, row.key, row.value)).has_value(),
                  row.decodes)
            << row.key;
    }
}

TEST(SessionManifest, FreshManifestLeavesOptionalKeysOutAndRoundTrips) {
    const SessionManifest fresh = freshManifest();
    const JSONValue json = fresh.json();
    // The ten fixed keys; optional ones are absent rather than null, so a missing key reads as
    // "not set".
    EXPECT_EQ(json.objectPtr()->size(), 10u);
    for (const char* key :
         {"endReason", "recordingContextId", "recorderFinalized", "updatedAtUnixMs",
          "audioTrackCount", "captureWidth", "captureHeight", "pauseCount", "captureScope"}) {
        EXPECT_FALSE(json[key].has_value()) << key;
    }
    EXPECT_EQ(SessionManifest::fromBytes(json.encoded(true)), fresh);

    SessionManifest lenient = fresh;
    // A present LenientString without text is a third state beside absent and a string, and it is
    // written out as null.
    lenient.scopeField = LenientString{};
    EXPECT_TRUE(lenient.json()["captureScope"]->isNull());
}

TEST(SessionManifest, DecodingRules) {
    const JSONValue::Object base = *freshManifest().json().objectValue();
    struct Row {
        const char* key;
        std::optional<JSONValue> value;
        bool decodes;
        // The scope expected after decoding; compared for rows that decode.
        std::optional<LenientString> scope;
    };
    // captureScope is the one lenient field here: 42 is accepted and kept as a LenientString
    // without text, whereas the wrong types given to the other fields reject the manifest. Null
    // counts as absent, so a LenientString without text does not survive a round trip as such.
    const std::vector<Row> rows{
        {"status", std::nullopt, false, {}},
        {"activeMs", JSONValue("12"), false, {}},
        {"fileBytes", JSONValue(1.5), false, {}},
        {"recorderFinalized", JSONValue("yes"), false, {}},
        {"recordingContextId", JSONValue(nullptr), true, {}},
        {"captureScope", JSONValue(42), true, LenientString{}},
        {"captureScope", JSONValue(nullptr), true, {}},
        {"captureScope", JSONValue("window"), true, LenientString{"window"}},
        {"somethingNew", JSONValue(1), true, {}},
    };
    for (const Row& row : rows) {
        const auto decoded = SessionManifest::decode(withMember(base, row.key, row.value));
        ASSERT_EQ(decoded.has_value(), row.decodes) << row.key;
        if (decoded) {
            EXPECT_EQ(decoded->scopeField, row.scope) << row.key;
        }
    }
    // Truncated text and a root that is not an object both give an empty result, so callers need
    // no separate parse check.
    EXPECT_FALSE(SessionManifest::fromBytes("{\"schemaVersion\":1").has_value());
    EXPECT_FALSE(SessionManifest::fromBytes("[]").has_value());
}

// The scope is passed on when it is 1 to 40 lowercase letters; the other values tried here fall
// back to "application". The 40 and 41 letter rows pin the boundary.
TEST(SessionManifest, UploadScopeIsASafeNameOrApplication) {
    struct Row {
        const char* name;
        std::optional<LenientString> field;
        std::string expected;
    };
    const std::vector<Row> rows{
        {"window", LenientString{"window"}, "window"},
        {"40 letters", LenientString{std::string(40, 'a')}, std::string(40, 'a')},
        {"41 letters", LenientString{std::string(41, 'a')}, "application"},
        {"capitalised", LenientString{"Window"}, "application"},
        {"empty", LenientString{""}, "application"},
        {"with a dash", LenientString{"full-screen"}, "application"},
        {"with a space", LenientString{"a b"}, "application"},
        {"a non-string value", LenientString{}, "application"},
        {"absent", std::nullopt, "application"},
    };
    for (const Row& row : rows) {
        // Adds the row's name to failures, since the compared strings alone would not tell the
        // fallback rows apart.
        SCOPED_TRACE(row.name);
        SessionManifest m = freshManifest();
        m.scopeField = row.field;
        EXPECT_EQ(m.uploadCaptureScope(), row.expected);
    }
}

TEST(SessionManifest, FinishClosesAsCompletedOrInterrupted) {
    struct Row {
        std::string name;
        // A plain function pointer, so the lambdas in the table must not capture anything.
        void (*change)(RecordingReport&);
        StopReason reason;
        bool requiringAudio;
        std::string status;
        bool finalized;
    };
    const auto none = [](RecordingReport&) {};
    // Status and finalized answer different questions. Low storage leaves a usable file, so
    // finalized is true, but the reason still makes the session interrupted. A flawed file clears
    // both. Two audio tracks are demanded just when requiringAudio is set, and an unknown count
    // then fails like a count of one.
    const std::vector<Row> rows{
        {"clean user stop", none, StopReason::userStop, false, "completed", true},
        {"clean time limit", none, StopReason::timeLimit, true, "completed", true},
        {"storage low", none, StopReason::storageLow, false, "interrupted", true},
        {"file error", [](RecordingReport& r) { r.fileErrors = {"x"}; }, StopReason::userStop,
         false, "interrupted", false},
        {"no frames", [](RecordingReport& r) { r.videoFramesAppended = 0; }, StopReason::userStop,
         false, "interrupted", false},
        {"empty file", [](RecordingReport& r) { r.fileBytes = 0; }, StopReason::userStop, false,
         "interrupted", false},
        {"no path", [](RecordingReport& r) { r.outputPath.clear(); }, StopReason::userStop, false,
         "interrupted", false},
        {"one track needed two", [](RecordingReport& r) { r.audioTrackCount = 1; },
         StopReason::userStop, true, "interrupted", false},
        {"no track count", [](RecordingReport& r) { r.audioTrackCount.reset(); },
         StopReason::userStop, true, "interrupted", false},
        {"one track allowed", [](RecordingReport& r) { r.audioTrackCount = 1; },
         StopReason::userStop, false, "completed", true},
    };
    for (const Row& row : rows) {
        RecordingReport report = cleanReport();
        row.change(report);
        SessionManifest m = freshManifest();
        // Set beforehand because finish has to leave it as it was.
        m.recordingContextId = "ctx";
        m.finish(report, row.reason, 0, 3, 1'700'000'100'000, row.requiringAudio);
        EXPECT_EQ(m.status, row.status) << row.name;
        EXPECT_EQ(m.recorderFinalized, std::optional<bool>(row.finalized)) << row.name;
        EXPECT_EQ(m.endReason, std::string(stop_reason::rawValue(row.reason))) << row.name;
        // What finish must keep.
        EXPECT_EQ(m.recordingContextId, std::optional<std::string>("ctx")) << row.name;
        EXPECT_EQ(m.sessionId, freshManifest().sessionId) << row.name;
    }

    SessionManifest m = freshManifest();
    RecordingReport report = cleanReport();  // 4 s paused in the writer
    m.finish(report, StopReason::userStop, 5000, 2, 42, false);
    // The larger of the caller's pause total and the report's wins: 5,000 against 4,000 here, and
    // 3,000 against 4,000 in the next call. That second result also shows finish recomputing the
    // value rather than keeping the earlier 5,000.
    EXPECT_EQ(m.pausedMs, 5000);
    m.finish(report, StopReason::userStop, 3000, 2, 42, false);
    EXPECT_EQ(m.pausedMs, 4000);
    EXPECT_EQ(m.activeMs, 61500);
    EXPECT_EQ(m.pauseCount, 2);
    EXPECT_EQ(m.updatedAtUnixMs, 42);
    EXPECT_EQ(m.captureWidth, 1280);
    EXPECT_EQ(m.fileBytes, 1'000'000);
    EXPECT_EQ(m.captureScope(), std::optional<std::string>("window"));
    // Finishing again with these fields empty must clear the old values, not keep those of the
    // previous report.
    report.captureScope.reset();
    report.audioTrackCount.reset();
    m.finish(report, StopReason::userStop, 0, 0, 43, false);
    EXPECT_FALSE(m.json()["captureScope"].has_value());
    EXPECT_FALSE(m.audioTrackCount.has_value());
}

}  // namespace
}  // namespace tolvane
