/*
 * Checks the rules an upload follows before, during and after its parts are sent, as functions of
 * their arguments without any network. Sizes are cut into parts of fixed length, each part has a
 * checksum, and the part checksums combine into one for the whole. Parts the server already has
 * are skipped only on an exact match, and a completion counts only if all its fields agree. The
 * rest covers which error codes are final for the queue and which fields of a session record are
 * sent along.
 */
#include "TolvaneCore/Api/UploadPolicy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HostKit/Crypto/Base64.hpp"
#include "TolvaneCore/Base/APIError.hpp"
#include "TolvaneCore/Recording/SessionRecord.hpp"

namespace tolvane {

// Valid ids have 1 to 128 characters from ASCII letters, digits, underscore and hyphen. Both ends
// of the length range are covered, with 129 just outside.
TEST(UploadPolicy, UploadIdSyntax) {
    struct Row {
        std::string id;
        bool valid;
    };
    // 126 + 2 = 128 characters, the longest id allowed, ending in the two permitted punctuation
    // marks.
    const std::string edge = std::string(126, 'a') + "_-";
    // The row with the NUL gives its length explicitly. Built from the literal alone, the string
    // would stop at "ab", which is a valid id, and the row would test nothing. The é is two bytes
    // outside ASCII.
    const std::vector<Row> rows = {
        {"", false},
        {std::string(129, 'a'), false},
        {"abc.def", false},
        {"abc def", false},
        {"abc\xC3\xA9", false},  // é
        {std::string("ab\0c", 4), false},
        {"a", true},
        {"Az09_-", true},
        {edge, true},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(UploadPolicy::isValidUploadId(row.id), row.valid) << "id: " << row.id;
    }
    EXPECT_EQ(edge.size(), 128u);
}

TEST(UploadPolicy, PartCountAndLength) {
    // The count is the size divided by 8'388'608, rounded up: one byte over a full part needs a
    // second part, and 20'000'000 needs three. The last pair is exactly 10'000 full parts, the
    // largest size accepted.
    const std::vector<std::pair<std::int64_t, std::int64_t>> counts = {
        {1, 1}, {8'388'608, 1}, {8'388'609, 2}, {20'000'000, 3}, {83'886'080'000, 10'000}};
    for (const auto& [bytes, parts] : counts)
        EXPECT_EQ(UploadPolicy::partCount(bytes), parts) << bytes;
    // Nothing to upload, a negative size, and one byte more than 10'000 parts can hold.
    for (const std::int64_t bytes :
         {std::int64_t{0}, std::int64_t{-1}, std::int64_t{83'886'080'001}}) {
        // EXPECT_THROW compares the type alone. The inner catch checks which error it is and
        // rethrows it, so that the outer check still sees an exception.
        EXPECT_THROW(
            {
                try {
                    UploadPolicy::partCount(bytes);
                } catch (const APIError& error) {
                    EXPECT_EQ(error, APIError("invalid_request"));
                    throw;
                }
            },
            APIError)
            << bytes;
    }

    struct Row {
        std::int64_t part, total, size, length;
    };
    // Parts are numbered from 1, and the last one gets the rest: 20'000'000 - 2 * 8'388'608 =
    // 3'222'784. A part past the end, a number below 1 or a part size of 0 gives length 0 and no
    // error. In the last row, multiplying the part number by the part size would overflow, so the
    // range has to be checked without that product.
    const std::vector<Row> lengths = {
        {1, 20'000'000, UploadPolicy::partSize, 8'388'608},
        {3, 20'000'000, UploadPolicy::partSize, 3'222'784},
        {4, 20'000'000, UploadPolicy::partSize, 0},
        {0, 20'000'000, UploadPolicy::partSize, 0},
        {2, 8'388'609, UploadPolicy::partSize, 1},
        {1, 10, 0, 0},
        {-1, 10, 4, 0},
        {3, 10, 4, 2},
        {INT64_MAX, INT64_MAX, UploadPolicy::partSize, 0},
    };
    for (const auto& row : lengths) {
        EXPECT_EQ(UploadPolicy::partLength(row.part, row.total, row.size), row.length)
            << row.part << " of " << row.total;
    }
}

TEST(UploadPolicy, ChecksumsAndComposite) {
    // Base64 of the 32 raw digest bytes, not of their hex form; 32 bytes always encode to 44
    // characters, which the next check uses.
    EXPECT_EQ(UploadPolicy::checksum("abc"), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
    EXPECT_EQ(UploadPolicy::checksum("").size(), 44u);
    // The part digests are decoded to raw bytes, joined and hashed again, and the number of parts
    // is added after a hyphen. Even a single part goes through the second hash, so the result
    // differs from its plain checksum.
    EXPECT_EQ(UploadPolicy::compositeChecksum({UploadPolicy::checksum("abc")}),
              "T4tCwi3TcptRm6b2jS2nzFstYG0F2u1a1RKMwD5sY1g=-1");

    // 31 bytes also encode to 44 characters, so the length of the text does not reveal this one.
    // The decoded bytes have to be counted.
    const std::string short31 = Base64::encode(std::string(31, 'x'));
    // No parts at all, a digest one byte short, text that is not Base64, and an empty entry. One
    // bad part spoils the whole composite, even after a good one.
    for (const auto& bad :
         std::vector<std::vector<std::string>>{{},
                                               {short31},
                                               {UploadPolicy::checksum("a"), "not base64!"},
                                               {UploadPolicy::checksum("a"), ""}}) {
        EXPECT_EQ(UploadPolicy::compositeChecksum(bad), std::nullopt) << bad.size();
    }
    const auto two =
        UploadPolicy::compositeChecksum({UploadPolicy::checksum("a"), UploadPolicy::checksum("b")});
    ASSERT_TRUE(two.has_value());
    // The first 44 characters are the encoded hash; what follows is the part count.
    EXPECT_EQ(two->substr(44), "-2");
    // The digests are joined in the order given, so swapped parts give another checksum. Callers
    // have to pass them in part order.
    EXPECT_NE(two, UploadPolicy::compositeChecksum(
                       {UploadPolicy::checksum("b"), UploadPolicy::checksum("a")}));
}

TEST(UploadPolicy, ReusablePart) {
    const std::string sum = UploadPolicy::checksum("part");
    // A part is reused if both its size and its checksum match the local bytes. "part" is 4 bytes
    // long, so this state matches in both; each case below breaks one condition.
    EXPECT_TRUE(UploadPolicy::isReusable(UploadPartState{1, 4, sum}, 4, sum));
    EXPECT_FALSE(UploadPolicy::isReusable(std::nullopt, 4, sum));
    EXPECT_FALSE(UploadPolicy::isReusable(UploadPartState{1, 4, std::nullopt}, 4, sum));
    EXPECT_FALSE(UploadPolicy::isReusable(UploadPartState{1, 5, sum}, 4, sum));
    // "Part" has the same length as "part", so only the checksum can tell them apart.
    EXPECT_FALSE(
        UploadPolicy::isReusable(UploadPartState{1, 4, sum}, 4, UploadPolicy::checksum("Part")));
}

TEST(UploadPolicy, VerifiedCompletion) {
    const UploadCompletion good{"uploaded", true, 100, "c2hh-1", std::nullopt, 0};
    EXPECT_TRUE(UploadPolicy::verifiedCompletion(good, 100));
    struct Row {
        const char* name;
        UploadCompletion completion;
        std::int64_t expected;
    };
    // Copies the good completion and changes one field, so that each row can fail for one reason
    // only.
    auto with = [&](auto change) {
        UploadCompletion c = good;
        change(c);
        return c;
    };
    // The "expected 0" row has matching sizes, 0 and 0, and is still refused: an empty video is
    // not a finished upload. A checksum made of blanks counts as none.
    const std::vector<Row> rows = {
        {"uploading", with([](auto& c) { c.state = "uploading"; }), 100},
        {"not verified", with([](auto& c) { c.verified = false; }), 100},
        {"expected 0", with([](auto& c) { c.videoBytes = 0; }), 0},
        {"one byte more", with([](auto& c) { c.videoBytes = 101; }), 100},
        {"one byte less", with([](auto& c) { c.videoBytes = 99; }), 100},
        {"blank checksum", with([](auto& c) { c.checksumSha256 = " \t\n"; }), 100},
        {"no checksum", with([](auto& c) { c.checksumSha256.reset(); }), 100},
    };
    for (const auto& row : rows)
        EXPECT_FALSE(UploadPolicy::verifiedCompletion(row.completion, row.expected)) << row.name;
}

TEST(UploadPolicy, TerminalQueueCodes) {
    EXPECT_EQ(UploadPolicy::terminalQueueCodes().size(), 10u);
    // Ties the list and the lookup together: whatever the list names, the lookup must confirm.
    for (const auto& code : UploadPolicy::terminalQueueCodes())
        EXPECT_TRUE(UploadPolicy::isTerminalForQueue(code));
    // The first two end a run in UploadQueue with phases of their own, yet they are not in this
    // set. An empty code is not terminal either.
    for (const char* code : {"test_concluded", "development_connection_required", "network", ""}) {
        EXPECT_FALSE(UploadPolicy::isTerminalForQueue(code)) << code;
    }
}

TEST(UploadPolicy, SessionRecordMetadataAndDevice) {
    SessionRecord record;
    record.sessionId = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    record.state = "interrupted";
    record.createdAtUnixMs = 1'700'000'000'000;
    // Set to show that it is not used: the scope passed to metadata is the one that comes out.
    record.captureScope = "ignored";
    const auto bare =
        UploadPolicy::metadata(record, "2.0.1", 17, "replaykit_broadcast", {"user_stop"});
    // The whole object is compared, so an extra key would fail as well as a missing one. The
    // session id comes out in lower case, and fields the record does not have are left out, not
    // sent as null.
    EXPECT_EQ(JSONValue(bare),
              JSONValue::parse(R"({"sessionId":"6f9619ff-8b86-d011-b42d-00c04fc964ff",
        "state":"interrupted","recorderFinalized":false,"appVersion":"2.0.1","osSdk":17,
        "captureScope":"replaykit_broadcast","createdAtUnixMs":1700000000000})"));
    EXPECT_EQ(UploadPolicy::device(record), std::nullopt);

    record.recorderFinalized = true;
    record.terminalReason = "user_stop";
    record.activeDurationMs = 61'000;
    // Zero but set: the key must still be sent, since 0 ms of pause is a value and not a gap.
    record.pausedDurationMs = 0;
    record.pauseCount = 2;
    record.captureWidth = 1920;
    record.captureHeight = 1080;
    record.device = DeviceSnapshot{};
    // The model is the one device field given here. The expected object at the end also has
    // platform and schema version, and leaves out what is unset.
    record.device->model = "iPhone15,2";
    const auto full = UploadPolicy::metadata(record, "2.0.1", 17, "window", {"user_stop"});
    EXPECT_EQ(full.at("terminalReason"), JSONValue("user_stop"));
    EXPECT_EQ(full.at("recorderFinalized"), JSONValue(true));
    EXPECT_EQ(full.at("captureScope"), JSONValue("window"));
    for (const char* key :
         {"activeDurationMs", "pausedDurationMs", "pauseCount", "captureWidth", "captureHeight"}) {
        EXPECT_EQ(full.count(key), 1u) << key;
    }
    // The 7 keys of the bare record, the terminal reason and the 5 measurements make 13, so
    // nothing else slipped in.
    EXPECT_EQ(full.size(), 13u);
    // A reason outside the given set stays home.
    EXPECT_EQ(
        UploadPolicy::metadata(record, "2.0.1", 17, "window", {"max_size"}).count("terminalReason"),
        0u);
    EXPECT_EQ(UploadPolicy::device(record),
              JSONValue(JSONValue::Object{
                  {"model", "iPhone15,2"}, {"platform", "ios"}, {"schemaVersion", 1}}));
}

}  // namespace tolvane
