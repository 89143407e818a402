/*
 * Covers the values used when a recording is delivered: the stored delivery record, the clip
 * metadata built from a session manifest, the platform configuration and the rules for upload
 * URLs. The clip tests start from manifest(), change one field and pass the result through clip()
 * or metadata(), so a difference in the output comes from that field. The other tests are tables
 * of accepted and refused input, or exact JSON text compared with what the code writes.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "TolvaneCore/Base/APIError.hpp"
#include "TolvaneCore/Json/JSONValue.hpp"
#include "TolvaneMacPlatform/Delivery/MacClip.hpp"
#include "TolvaneMacPlatform/Delivery/MacDeliveryRecord.hpp"
#include "TolvaneMacPlatform/Delivery/UploadStoragePolicy.hpp"
#include "TolvaneMacPlatform/Platform/MacPlatformConfiguration.hpp"

namespace tolvane {
namespace {

// The baseline for the clip tests: 60000 ms active, 5000 ms paused, two audio tracks, 1280 by 720.
// Changing a value here also changes the exact JSON expected further down.
SessionManifest manifest() {
    SessionManifest m("0123456789abcdef0123456789abcdef", "p-1", 1'700'000'000'000, "completed",
                      "user_stop", 60'000, 5'000, "recording.mp4", 4096, "1.2.1");
    m.recordingContextId = "ctx";
    m.recorderFinalized = true;
    m.audioTrackCount = 2;
    m.captureWidth = 1280;
    m.captureHeight = 720;
    m.pauseCount = 3;
    m.setCaptureScope("window");
    return m;
}

MacClip clip(const SessionManifest& m, bool testMode = false) {
    return MacClip("01234567-89ab-cdef-0123-456789abcdef", m, testMode);
}

// 9.9.9 is the fallback version; it shows up in the result when the manifest's own version is
// refused, as in the row with a space. The manifest's version differs from it so the two can be
// told apart.
JSONValue::Object metadata(const SessionManifest& m, bool testMode = false) {
    return clip(m, testMode).uploadMetadata("9.9.9", 13, "display", {"user_stop"});
}

TEST(MacDeliveryRecord, WritesCompactInFieldOrderAndReadsBack) {
    MacDeliveryRecord fresh;
    fresh.participationId = "p-1";
    // Optional text fields that are unset, such as uploadId, are left out and not written as null,
    // while false flags and zero numbers are written. The keys are in a fixed order, unlike the
    // alphabetical order of the JSONValue texts below.
    EXPECT_EQ(fresh.encoded(),
              "{\"schemaVersion\":1,\"participationId\":\"p-1\",\"uploaded\":false,"
              "\"acceptedActiveMs\":0,"
              "\"sendStopped\":false,\"cleanupRequested\":false,\"discarded\":false,"
              "\"closedByServer\":false,"
              "\"deleteAtUnixMs\":0,\"deleteConfirmedAtUnixMs\":0,\"serverOffsetMs\":0,"
              "\"testMode\":false}");
    EXPECT_EQ(MacDeliveryRecord::decode(fresh.encoded()), fresh);

    // Fills in optional fields and a negative offset, so the round trip also covers keys that the
    // fresh record does not write.
    MacDeliveryRecord full = fresh;
    full.recordingContextId = "ctx";
    full.uploadId = "u1";
    full.uploaded = true;
    full.acceptedActiveMs = 60'000;
    full.remoteChecksumSha256 = "abc";
    full.sendStopped = true;
    full.sendStopCode = "code_replaced";
    full.discardReason = "closed";
    full.serverOffsetMs = -5;
    EXPECT_EQ(MacDeliveryRecord::decode(full.encoded()), full);
}

TEST(MacDeliveryRecord, ReadingIsStrictAboutRequiredKeys) {
    MacDeliveryRecord base;
    base.participationId = "p-1";
    const JSONValue::Object members = *JSONValue::parse(base.encoded()).objectValue();
    // An absent value removes the key, which is a different case from JSONValue(nullptr), where
    // the key stays and holds null.
    struct Row {
        const char* key;
        std::optional<JSONValue> value;
        bool reads;
    };
    // A required key must be present with the right type: the text true is not a boolean, and null
    // is not a number. The optional uploadId may be null but not a number. Unknown keys are
    // ignored, and a schemaVersion of 2 still reads, so the version does not act as a gate.
    const std::vector<Row> rows{
        {"testMode", std::nullopt, false},
        {"uploaded", JSONValue("true"), false},
        {"deleteAtUnixMs", JSONValue(nullptr), false},
        {"uploadId", JSONValue(nullptr), true},
        {"uploadId", JSONValue(7), false},
        {"somethingElse", JSONValue(1), true},
        {"schemaVersion", JSONValue(2), true},
    };
    for (const Row& row : rows) {
        // A fresh copy for each row, so that one row's change does not carry over to the next.
        JSONValue::Object changed = members;
        if (row.value) {
            changed[row.key] = *row.value;
        } else {
            changed.erase(row.key);
        }
        EXPECT_EQ(MacDeliveryRecord::decode(JSONValue(changed).encoded()).has_value(), row.reads)
            << row.key;
    }
    // Empty text and valid JSON that is not an object both give an empty optional, not an
    // exception.
    EXPECT_FALSE(MacDeliveryRecord::decode("").has_value());
    EXPECT_FALSE(MacDeliveryRecord::decode("[1]").has_value());
}

TEST(MacClip, AudioDescriptionFollowsTheTrackCount) {
    SessionManifest m = manifest();
    // Only counts of 1 and 2 are described below; 0, 3 and an unknown count give no audio manifest
    // at all.
    for (std::optional<std::int64_t> count :
         {std::optional<std::int64_t>(0), std::optional<std::int64_t>(3),
          std::optional<std::int64_t>()}) {
        m.audioTrackCount = count;
        EXPECT_FALSE(clip(m).audioManifest().has_value());
    }
    m.audioTrackCount = 2;
    EXPECT_EQ(clip(m).audioManifest()->encoded(),
              "{\"gameAudio\":\"captured_separate\",\"schemaVersion\":1,\"tracks\":[{\"codec\":"
              "\"aac\",\"index\":0,"
              "\"source\":\"microphone\"},{\"codec\":\"aac\",\"index\":1,\"source\":\"game\"}]}");
    // A single track is taken to be the microphone, so the game audio is reported as unavailable
    // with a reason.
    m.audioTrackCount = 1;
    EXPECT_EQ(
        clip(m).audioManifest()->encoded(),
        "{\"gameAudio\":\"unavailable\",\"gameAudioReason\":\"capture_failed\",\"schemaVersion\":1,"
        "\"tracks\":[{\"codec\":\"aac\",\"index\":0,\"source\":\"microphone\"}]}");
    EXPECT_FALSE(clip(m).uploadDevice().has_value());
}

TEST(MacClip, UploadMetadataComesFromTheManifestClamped) {
    const JSONValue::Object plain = metadata(manifest());
    EXPECT_EQ(JSONValue(plain).encoded(),
              "{\"activeDurationMs\":60000,\"appVersion\":\"1.2.1\",\"captureHeight\":720,"
              "\"captureScope\":\"window\","
              "\"captureWidth\":1280,\"createdAtUnixMs\":1700000000000,\"pauseCount\":3,"
              "\"pausedDurationMs\":5000,"
              "\"recorderFinalized\":true,\"sessionId\":\"01234567-89ab-cdef-0123-456789abcdef\","
              "\"state\":"
              "\"completed\",\"terminalReason\":\"user_stop\"}");

    struct Row {
        std::string name;
        void (*change)(SessionManifest&);
        const char* key;
        std::optional<JSONValue> expected;  // absent: the key is left out
    };
    // Numbers out of range are clamped: 90000000 ms becomes 86400000, which is 24 hours, 250000
    // pauses become 100000, and negative values become 0. Width and height go together, so a width
    // of 20000 also removes the height, and a missing height removes the width. An end reason that
    // is not recognised is left out, while an unusable version or scope is replaced.
    const std::vector<Row> rows{
        {"long active", [](SessionManifest& m) { m.activeMs = 90'000'000; }, "activeDurationMs",
         JSONValue(86'400'000)},
        {"negative pause", [](SessionManifest& m) { m.pausedMs = -1; }, "pausedDurationMs",
         JSONValue(0)},
        {"many pauses", [](SessionManifest& m) { m.pauseCount = 250'000; }, "pauseCount",
         JSONValue(100'000)},
        {"no pause count", [](SessionManifest& m) { m.pauseCount.reset(); }, "pauseCount",
         JSONValue(0)},
        {"negative start", [](SessionManifest& m) { m.startedAtUnixMs = -5; }, "createdAtUnixMs",
         JSONValue(0)},
        {"zero width", [](SessionManifest& m) { m.captureWidth = 0; }, "captureWidth",
         std::nullopt},
        {"huge width", [](SessionManifest& m) { m.captureWidth = 20'000; }, "captureHeight",
         std::nullopt},
        {"no height", [](SessionManifest& m) { m.captureHeight.reset(); }, "captureWidth",
         std::nullopt},
        {"time complete", [](SessionManifest& m) { m.endReason = "time_complete"; },
         "terminalReason", JSONValue("time_complete")},
        {"odd end", [](SessionManifest& m) { m.endReason = "finished"; }, "terminalReason",
         std::nullopt},
        {"version with space", [](SessionManifest& m) { m.appVersion = "1.2 beta"; }, "appVersion",
         JSONValue("9.9.9")},
        {"scope upper case", [](SessionManifest& m) { m.setCaptureScope("Window"); },
         "captureScope", JSONValue("application")},
    };
    for (const Row& row : rows) {
        // Starts again from the baseline so the changes of different rows do not add up.
        SessionManifest m = manifest();
        row.change(m);
        const JSONValue::Object result = metadata(m);
        const auto found = result.find(row.key);
        if (row.expected) {
            ASSERT_NE(found, result.end()) << row.name;
            EXPECT_EQ(found->second, *row.expected) << row.name;
        } else {
            EXPECT_EQ(found, result.end()) << row.name;
        }
    }
    // The testMode key is written when the mode is on and is absent otherwise, rather than being
    // written as false.
    EXPECT_EQ(metadata(manifest(), true).at("testMode"), JSONValue(true));
    EXPECT_EQ(plain.count("testMode"), 0u);
}

TEST(MacPlatformConfiguration, VersionTextAndNormalisation) {
    EXPECT_EQ(MacPlatformConfiguration::validAppVersion("1.2.1"),
              std::optional<std::string>("1.2.1"));
    EXPECT_TRUE(MacPlatformConfiguration::validAppVersion("1.2.1+build.7").has_value());
    EXPECT_TRUE(MacPlatformConfiguration::validAppVersion(std::string(32, '9')).has_value());
    // The limit is 32 characters, so 33 nines fail on length alone; empty text, a space and an
    // underscore are refused as well.
    for (const std::string& bad :
         {std::string(), std::string(33, '9'), std::string("1.2 1"), std::string("1_2")}) {
        EXPECT_FALSE(MacPlatformConfiguration::validAppVersion(bad).has_value()) << bad;
    }

    // The fixture port and the test mode are both asked for here, yet production drops them. The
    // unusable version falls back to 1.2.1, and pt-BR is cut to its language part.
    const MacPlatformConfiguration production(MacEndpoint{MacEndpoint::Production{}}, "install",
                                              "not valid!", 13, "pt-BR", 9000, true, std::nullopt);
    EXPECT_EQ(production.appVersion, "1.2.1");
    EXPECT_EQ(production.language, "pt");
    EXPECT_EQ(production.storageFixturePort, std::nullopt);
    EXPECT_FALSE(production.devTestMode);

    // A local endpoint keeps a fixture port from 1024 to 65535, both ends included, and drops one
    // outside that range. Its language row shows de falling back to en.
    for (auto [port, kept] : std::vector<std::pair<std::int64_t, bool>>{
             {1023, false}, {1024, true}, {65535, true}, {65536, false}}) {
        const MacPlatformConfiguration local(MacEndpoint{MacEndpoint::Local{8090}}, "i", "2.0", 13,
                                             "de", port, true, std::nullopt);
        EXPECT_EQ(local.storageFixturePort.has_value(), kept) << port;
        EXPECT_TRUE(local.devTestMode);
        EXPECT_EQ(local.language, "en");
    }
}

TEST(UploadStoragePolicy, AcceptsOnlyRecordingKeysAndTheTwoHeaders) {
    // Three folders, then session- or check-, a lower-case UUID and .mp4: the form the storage
    // rows below vary.
    const std::string key =
        "/varirode/recordings/p-1/session-01234567-89ab-cdef-0123-456789abcdef.mp4";
    const std::string host = "https://bucket.s3.us-east-1.amazonaws.com";
    const std::map<std::string, std::string> checksum{{"x-amz-checksum-sha256", "abc"}};
    struct Row {
        std::string url;
        std::map<std::string, std::string> headers;
        std::optional<std::int64_t> fixturePort;
        bool accepted;
    };
    const std::string uuid = "01234567-89ab-cdef-0123-456789abcdef";
    const std::vector<Row> rows{
        {host + key, checksum, std::nullopt, true},
        {host + key, {}, std::nullopt, true},
        {host + key,
         {{"Content-Type", "video/mp4"}, {"X-Amz-Checksum-Sha256", "a"}},
         std::nullopt,
         true},
        {host + key, {{"content-type", "a"}, {"Content-Type", "b"}}, std::nullopt, false},
        {host + key, {{"content-length", "1"}}, std::nullopt, false},
        {host + "/a/b/c/check-" + uuid + ".mp4", checksum, std::nullopt, true},
        {host + "/a/b/check-" + uuid + ".mp4", checksum, std::nullopt, false},
        {"https://s3.us-east-1.amazonaws.com/bucket/a/b/c/session-" + uuid + ".mp4", checksum,
         std::nullopt, true},
        {host + "/a/b/c/session-01234567-89AB-cdef-0123-456789abcdef.mp4", checksum, std::nullopt,
         false},
        {host + "/a/b/c/session-" + uuid, checksum, std::nullopt, false},
        {host + "/a/b/c/video-" + uuid + ".mp4", checksum, std::nullopt, false},
        {host + "/a/b/c/session-" + uuid + ".mp4x", checksum, std::nullopt, false},
        {host + "/a/b/b%20c/session-" + uuid + ".mp4", checksum, std::nullopt, false},
        {host + "/a/b/b~c/session-" + uuid + ".mp4", checksum, std::nullopt, false},
        {host + "/a/b//session-" + uuid + ".mp4", checksum, std::nullopt, false},
        {"http://bucket.s3.us-east-1.amazonaws.com" + key, checksum, std::nullopt, false},
        {"https://storage.example.com" + key, checksum, std::nullopt, false},
        {"http://127.0.0.1:9000/any/path", checksum, 9000, true},
        {"http://127.0.0.1:9001/any/path", checksum, 9000, false},
        {"http://127.0.0.1/any/path", checksum, 9000, false},
        {"http://localhost:9000/any/path", checksum, 9000, false},
        {"https://127.0.0.1:9000/any/path", checksum, 9000, false},
        {"http://u@127.0.0.1:9000/p", checksum, 9000, false},
        {"http://u:pw@127.0.0.1:9000/p", checksum, 9000, false},
        {"http://127.0.0.1:9000/p#part", checksum, 9000, false},
        {"http://127.0.0.1:9000/p?x=a@b", checksum, 9000, false},
        {"http://127.0.0.1:9000/" + std::string(2030, 'a'), checksum, 9000, false},
        {host + key, checksum, 9000, false},
    };
    for (const Row& row : rows) {
        const auto url = URL::parse(row.url);
        // A row that does not parse would test URL and not the policy, so the test stops there.
        ASSERT_TRUE(url.has_value()) << row.url;
        // validate reports a refusal by throwing, so a normal return counts as accepted. An
        // exception of another type is not caught and fails the test.
        bool accepted = true;
        try {
            UploadStoragePolicy::validate(*url, row.headers, row.fixturePort);
        } catch (const APIError& error) {
            // Each refusal must carry this same code, whichever rule caused it.
            EXPECT_EQ(error, APIError("invalid_response")) << row.url;
            accepted = false;
        }
        EXPECT_EQ(accepted, row.accepted) << row.url;
    }
}

}  // namespace
}  // namespace tolvane
