// The mobile recorder's session record: construction, the start and finish
// transitions, the derived facts and the stored JSON form.

#include "TolvaneCore/Recording/SessionRecord.hpp"

#include <gtest/gtest.h>

#include "TolvaneCore/Api/UploadPolicy.hpp"

namespace tolvane {
namespace {

// The mixed-case id is deliberate: make() lowercases it, so the tests expect "abcd-1". The numbers
// differ so that a swap shows up: 111 is the consent time, 1000 the Unix creation time and 50 the
// elapsed-clock one.
SessionRecord fresh() {
    return SessionRecord::make("AbCd-1", "p-1", "Heron", {{"terms", "1"}}, 111, 1'000, 50, "ctx-1",
                               "macos", "window");
}

// What the extension was armed with; its orientation and device stay out of the record.
RecordingRequest request() {
    return RecordingRequest::make("p-2", "Wren", "landscape", 600'000, 0, {{"privacy", "3"}},
                                  std::nullopt, "1.0", "en", 5, DeviceSnapshot{}, "ctx-9", true);
}

TEST(SessionRecordTest, NewRecordsWriteOnlyWhatTheyHold) {
    const SessionRecord record = fresh();
    EXPECT_EQ(record.sessionId, "abcd-1");
    EXPECT_FALSE(record.isOnboarding);
    const JSONValue json = record.toJSON();
    // The whole object is compared, so an unset field that was written as null or as a default
    // would fail here. Values that fresh() does not pass, such as the clock, the audio source,
    // "preparing" and "pending", are filled in by make().
    EXPECT_EQ(
        json,
        JSONValue::parse(
            R"({"audioSource":"microphone","captureScope":"window","clock":"darwin.CLOCK_MONOTONIC",
        "codeName":"Heron","consentVersions":{"terms":"1"},"createdAtElapsedMs":50,"createdAtUnixMs":1000,
        "localConsentAcceptedAtUnixMs":111,"participationId":"p-1","platform":"macos","recordingContextId":"ctx-1",
        "schemaVersion":2,"sessionId":"abcd-1","state":"preparing","uploadState":"pending","videoFile":"recording.mp4"})"));
    EXPECT_EQ(SessionRecord::fromJSON(json), record);

    // This overload takes only the id and the two creation times (Unix 7, elapsed 8) besides the
    // request; platform and capture scope are fixed by make() and not read from an argument.
    const SessionRecord fromRequest = SessionRecord::make(request(), "ID-2", 7, 8);
    EXPECT_EQ(fromRequest.platform, "ios");
    EXPECT_EQ(fromRequest.captureScope, "replaykit_broadcast");
    EXPECT_EQ(fromRequest.isOnboarding, true);
    EXPECT_EQ(fromRequest.participationId, "p-2");
    EXPECT_FALSE(fromRequest.gameOrientation);
    EXPECT_FALSE(fromRequest.device);
}

TEST(SessionRecordTest, FinishingFollowsTheStartTheStopAndTheFile) {
    struct Row {
        const char* name;
        bool started, userRequested, stopOK;
        std::int64_t bytes;
        std::string state;
        bool finalized;
    };
    // Without a start or a clean stop the state is "error"; with both, the user's request decides
    // between "completed" and "interrupted". Finalized is a separate fact that also needs bytes in
    // the file, so an empty file gives "completed" but not finalized, and an interrupted recording
    // can still be finalized.
    const std::vector<Row> rows = {
        {"clean user stop", true, true, true, 10, "completed", true},
        {"empty file", true, true, true, 0, "completed", false},
        {"never started", false, true, true, 10, "error", false},
        {"other stop", true, false, true, 10, "interrupted", true},
        {"unclean stop", true, true, false, 10, "error", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SessionRecord record = fresh();
        // A value set beforehand shows that neither markStarted nor a finish without a ledger
        // overwrites or clears the duration.
        record.durationMs = 123;
        if (row.started) record.markStarted(2'000, 1'000);
        record.markFinished(row.userRequested, row.stopOK, "user_stop", std::nullopt, 9'000, 10'000,
                            row.bytes, std::nullopt);
        EXPECT_EQ(record.state, row.state);
        EXPECT_EQ(record.recorderFinalized, row.finalized);
        EXPECT_EQ(record.reason, "user_stop");
        EXPECT_EQ(record.terminalReason, "user_stop");
        EXPECT_EQ(record.pauseCount, 0);
        EXPECT_EQ(record.durationMs, 123) << "without a ledger the durations stay";
        EXPECT_FALSE(record.mediaDurationMs);
    }

    // The ledger starts at 1000, the same elapsed-clock reading that markStarted gets below. The
    // two must share a clock and an origin for the durations to agree.
    PauseLedger ledger(1'000);
    ledger.pause(2'000);
    ledger.resume(4'000);
    SessionRecord record = fresh();
    record.markStarted(2'000, 1'000);
    // The end is the elapsed reading 10000, not the Unix time 9000 before it. Duration is 10000 -
    // 1000 = 9000, the pause is 4000 - 2000 = 2000, and active time is 9000 - 2000 = 7000. The
    // media duration is stored as passed in and not derived from these.
    record.markFinished(true, true, "user_stop", ledger, 9'000, 10'000, 10, 8'900);
    EXPECT_EQ(record.durationMs, 9'000);
    EXPECT_EQ(record.pausedDurationMs, 2'000);
    EXPECT_EQ(record.activeDurationMs, 7'000);
    EXPECT_EQ(record.pauseCount, 1);
    EXPECT_EQ(record.mediaDurationMs, 8'900);

    ledger.pause(8'000);
    // Finishing again recomputes the totals instead of adding to the earlier ones. The closed
    // pause gives 2000 and the open one 10000 - 8000 = 2000, so 4000 are paused and 9000 - 4000 =
    // 5000 active.
    record.markFinished(true, true, "user_stop", ledger, 9'000, 10'000, 10, std::nullopt);
    EXPECT_EQ(record.pausedDurationMs, 4'000) << "an open pause counts up to the end";
    EXPECT_EQ(record.activeDurationMs, 5'000);
    EXPECT_EQ(record.pauseCount, 2);

    SessionRecord unstarted = fresh();
    // With no start reading there is nothing to measure the duration from, so it stays unset, yet
    // the pause count is still taken from the ledger.
    unstarted.markFinished(true, true, "user_stop", ledger, 9'000, 10'000, 10, std::nullopt);
    EXPECT_EQ(unstarted.pauseCount, 2);
    EXPECT_FALSE(unstarted.durationMs);
}

TEST(SessionRecordTest, DerivedFacts) {
    struct Row {
        std::optional<std::string> participation;
        std::string state;
        std::optional<bool> finalized;
        bool uploadable;
    };
    // A completed record may be uploaded even when finalized is unset, but an interrupted one
    // needs it to be true. A participation made only of white space counts as missing, and the
    // state is compared with its letter case, so "Completed" does not qualify.
    const std::vector<Row> rows = {
        {"p-1", "completed", std::nullopt, true}, {" \n", "completed", true, false},
        {std::nullopt, "completed", true, false}, {"p-1", "interrupted", std::nullopt, false},
        {"p-1", "interrupted", true, true},       {"p-1", "error", true, false},
        {"p-1", "Completed", true, false},
    };
    for (const Row& row : rows) {
        SessionRecord record = fresh();
        record.participationId = row.participation;
        record.state = row.state;
        record.recorderFinalized = row.finalized;
        EXPECT_EQ(record.isUploadable(), row.uploadable) << row.state;
    }
    SessionRecord record = fresh();
    record.uploadState.reset();
    EXPECT_FALSE(record.isUploaded());
    record.uploadState = "uploaded";
    EXPECT_TRUE(record.isUploaded());
    // The active time falls back in steps: its own value if set, else the full duration, else 0.
    // The assignments below go up that ladder one step at a time.
    EXPECT_EQ(record.effectiveActiveDurationMs(), 0);
    record.durationMs = 5'000;
    EXPECT_EQ(record.effectiveActiveDurationMs(), 5'000);
    record.activeDurationMs = 4'000;
    EXPECT_EQ(record.effectiveActiveDurationMs(), 4'000);
}

TEST(SessionRecordTest, ReadingIsStrictExceptInsideGameAudio) {
    // Holds the required keys only and ends without a comma, which is why each extra passed to
    // read() starts with one.
    const std::string base =
        R"("schemaVersion":1,"sessionId":"s","platform":"ios","state":"completed",)"
        R"("createdAtUnixMs":1,"createdAtElapsedMs":2,"clock":"c","audioSource":"microphone",)"
        R"("consentVersions":{},"videoFile":"recording.mp4")";
    const auto read = [&](const std::string& extra) {
        return SessionRecord::fromJSON(JSONValue::parse("{" + base + extra + "}"));
    };
    EXPECT_EQ(read("").schemaVersion, 1) << "another schema version reads like any other";
    // Unknown keys are ignored whatever they hold, and null in an optional field means unset.
    EXPECT_EQ(read(R"(,"unknownKey":[1],"uploadId":null)").uploadId, std::nullopt);

    struct Good {
        std::string extra;
        GameAudioRecord game;
    };
    // A missing or wrongly typed status replaces the whole entry with "unavailable" and
    // "capture_failed", so even the valid "size_limit" reason is dropped. With a readable status,
    // bad fields are dropped one by one: reason 7 and samples "x" become unset while the merge
    // time 9 is kept.
    const std::vector<Good> lenient = {
        {R"(,"gameAudio":{})",
         {"unavailable", "capture_failed", std::nullopt, std::nullopt, std::nullopt}},
        {R"(,"gameAudio":{"status":5,"reason":"size_limit"})",
         {"unavailable", "capture_failed", std::nullopt, std::nullopt, std::nullopt}},
        {R"(,"gameAudio":{"status":"captured_separate","reason":7,"samples":"x","mergedAtUnixMs":9})",
         {"captured_separate", std::nullopt, std::nullopt, std::nullopt, 9}},
    };
    for (const Good& row : lenient) {
        SCOPED_TRACE(row.extra);
        EXPECT_EQ(read(row.extra).gameAudio, row.game);
    }
    // The leniency starts inside the gameAudio object: a gameAudio that is not an object is
    // refused, as is a wrong type in the other fields tried here, down to a single consent
    // version.
    const std::vector<std::string> unreadable = {R"(,"gameAudio":"captured_separate")",
                                                 R"(,"uploadState":3)",
                                                 R"(,"device":[1])",
                                                 R"(,"isOnboarding":"yes")",
                                                 R"(,"videoBytes":"10")",
                                                 R"(,"consentVersions":{"terms":1})"};
    for (const std::string& extra : unreadable) {
        EXPECT_THROW(read(extra), SessionRecordDecodingError) << extra;
    }
    std::string withoutClock = base;
    // Exactly 12 characters, the clock pair with its comma, are cut out. The rest is still valid
    // JSON, so the error comes from the missing key and not from the parser.
    withoutClock.replace(withoutClock.find(R"("clock":"c",)"), 12, "");
    EXPECT_THROW(SessionRecord::fromJSON(JSONValue::parse("{" + withoutClock + "}")),
                 SessionRecordDecodingError);
    EXPECT_THROW(SessionRecord::fromJSON(JSONValue::parse(R"({"schemaVersion":null})")),
                 SessionRecordDecodingError);

    // Every field survives a write and a read.
    SessionRecord full = read(
        R"(,"gameAudio":{"status":"captured_separate","samples":4,"signalSeen":true},)"
        R"("device":{"model":"x"},"isOnboarding":false,"uploadedParts":3,"localVideoDeleted":true)");
    full.markStarted(5, 6);
    full.markFinished(true, true, "user_stop", PauseLedger(6), 10, 20, 30, 40);
    EXPECT_EQ(SessionRecord::fromJSON(JSONValue::parse(full.toJSON().encoded(true))), full);
}

// The literal uses the delimiter j because the GPU name ends in a parenthesis followed by a quote,
// which would close a plain raw string.
TEST(SessionRecordTest, AStoredDeviceReadsAndWritesTheSameAndIsCheckedForTheUpload) {
    // A record as the mobile recorder stores it, with its device snapshot.
    const std::string stored =
        R"j({"audioSource":"microphone","captureScope":"replaykit_broadcast",)j"
        R"j("clock":"darwin.CLOCK_MONOTONIC","consentVersions":{},"createdAtElapsedMs":8,)j"
        R"j("createdAtUnixMs":7,"device":{"appVersion":"1.2.3+45","atEnd":{"lowPowerMode":true,)j"
        R"j("thermalState":1},"atStart":{"batteryPercent":80,"charging":false,"lowPowerMode":false,)j"
        R"j("thermalState":0},"family":"iPhone","gpu":{"name":"Apple GPU (6-core)","vendor":"Apple"},)j"
        R"j("locale":"pt-BR","memory":{"source":"physical_installed","totalBytes":8589934592},)j"
        R"j("model":"iPhone 15 Pro","modelIdentifier":"iPhone16,1","platform":"ios",)j"
        R"j("schemaVersion":1,"screen":{"heightPx":2556,"refreshRateHz":120.0,"scale":3.0,)j"
        R"j("widthPx":1179},"socModel":"A17 Pro","systemName":"iOS","systemVersion":"18.1"},)j"
        R"j("platform":"ios","schemaVersion":2,"sessionId":"id-2","state":"preparing",)j"
        R"j("uploadState":"pending","videoFile":"recording.mp4"})j";
    const SessionRecord record = SessionRecord::fromJSON(JSONValue::parse(stored));
    ASSERT_TRUE(record.device);
    EXPECT_EQ(record.device->model, std::optional<std::string>("iPhone 15 Pro"));
    // Compared as text, so the literal must match the encoder exactly: keys in sorted order, no
    // spaces, and 120.0 keeping its decimal.
    EXPECT_EQ(record.toJSON().encoded(), stored);

    // The upload's description is the snapshot's checked device object, not the stored text.
    SessionRecord tampered = record;
    // An underscore makes the locale fail the check. The snapshot still holds the text, but its
    // json() leaves the key out, so the upload carries a device without a locale and is not
    // refused as a whole.
    tampered.device->locale = "pt_BR";
    const auto device = UploadPolicy::device(tampered);
    ASSERT_TRUE(device);
    EXPECT_EQ(*device, tampered.device->json());
    EXPECT_FALSE((*device)["locale"]);
    SessionRecord none = record;
    none.device.reset();
    EXPECT_FALSE(UploadPolicy::device(none));

    std::string notAnObject = stored;
    // The 10 characters that open the device object are swapped so that its contents move under
    // the unknown key "x". Braces stay balanced and unknown keys are ignored, which leaves the 7
    // as the cause of the error.
    notAnObject.replace(notAnObject.find(R"("device":{)"), 10, R"("device":7,"x":{)");
    EXPECT_THROW(SessionRecord::fromJSON(JSONValue::parse(notAnObject)),
                 SessionRecordDecodingError);
}

}  // namespace
}  // namespace tolvane
