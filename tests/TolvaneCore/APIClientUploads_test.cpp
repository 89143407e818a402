/*
 * Checks the upload side of APIClient in three layers. The static parsers are fed JSON directly,
 * to show which members are required and which fall back to a default. The client calls then run
 * against a fake session that hands out queued replies and records requests, which shows what is
 * sent and what is refused beforehand. Last comes the part transport, which sends a part's bytes
 * to the URL it is given.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "HostKit/Dispatch/CancellationError.hpp"
#include "TolvaneCore/Api/APIClient.hpp"
#include "TolvaneCore/Transfer/URLSessionPartTransport.hpp"
#include "tests/support/APIErrorOf.hpp"
#include "tests/support/FakeHttpSession.hpp"

namespace tolvane {
namespace {

using test::errorOf;

JSONValue json(const std::string& text) { return JSONValue::parse(text); }

TEST(CanonicalClientSessionId, Forms) {
    // An id needs 32 hex digits, either without hyphens or with them in the usual 8-4-4-4-12
    // places, and comes out hyphenated in lower case. The two rows before the empty one have the
    // right length of 36, but a misplaced hyphen or braces where digits belong.
    const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
        {"0123456789ABCDEF0123456789ABCDEF", "01234567-89ab-cdef-0123-456789abcdef"},
        {"01234567-89AB-CDEF-0123-456789ABCDEF", "01234567-89ab-cdef-0123-456789abcdef"},
        {"01234567-89ab-cdef-0123-456789abcdef", "01234567-89ab-cdef-0123-456789abcdef"},
        {"0123456789ABCDEF0123456789ABCDE", std::nullopt},    // 31
        {"0123456789ABCDEF0123456789ABCDEF0", std::nullopt},  // 33
        {"0123456789ABCDEF0123456789ABCDEG", std::nullopt},
        {"0123456-789ab-cdef-0123-456789abcdef", std::nullopt},
        {"{1234567-89ab-cdef-0123-456789abcde}", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : rows)
        EXPECT_EQ(APIClient::canonicalClientSessionId(text), expected) << text;
}

TEST(UploadReplies, StatusParser) {
    // Mixes good and odd members in one reply. A part without a whole number or without a size is
    // dropped by itself, so 1 and 3 remain, and the latter loses only its checksum, which is not a
    // string. The text "true" does not count as verified, whereas " 1500 " is read as 1500.
    const auto status = APIClient::uploadStatus(json(R"({
        "uploadId": "up_1-A", "state": "open", "partSize": 8388608.0, "partCount": 3,
        "parts": [{"partNumber": 1, "size": 8388608, "checksumSha256": "abc="},
                  {"partNumber": 1.5, "size": 3}, {"partNumber": 2}, {}, "x",
                  {"partNumber": 3, "size": 10, "checksumSha256": 5}],
        "verified": "true", "measuredDurationMs": null, "acceptedActiveMs": " 1500 "})"));
    EXPECT_EQ(status, (UploadStatus{"up_1-A",
                                    8388608,
                                    3,
                                    "open",
                                    {{1, 8388608, "abc="}, {3, 10, std::nullopt}},
                                    false,
                                    std::nullopt,
                                    1500}));

    // An empty state is accepted, parts that are not an array read as none, and a missing
    // acceptedActiveMs reads as 0.
    const auto minimal = APIClient::uploadStatus(json(
        R"({"uploadId":"u","state":"","partSize":1,"partCount":1,"parts":{"a":1},"verified":true,"measuredDurationMs":12})"));
    EXPECT_TRUE(minimal.parts.empty());
    EXPECT_TRUE(minimal.verified);
    EXPECT_EQ(minimal.measuredDurationMs, 12);
    EXPECT_EQ(minimal.acceptedActiveMs, 0);

    // The valid remainder of a reply, so that the rows using it fail only because of their
    // uploadId.
    const std::string ok = R"("state":"open","partSize":1,"partCount":1)";
    // These members are strict, and a bad one refuses the whole reply. A partSize given as the
    // text "1" is refused, unlike the lenient acceptedActiveMs above.
    for (const std::string& bad : std::vector<std::string>{
             "[]", R"({"state":"open","partSize":1,"partCount":1})",
             R"({"uploadId":"a/b",)" + ok + "}",
             R"({"uploadId":")" + std::string(129, 'a') + "\"," + ok + "}",
             R"({"uploadId":"",)" + ok + "}", R"({"uploadId":"u","partSize":1,"partCount":1})",
             R"({"uploadId":"u","state":"o","partSize":"1","partCount":1})",
             R"({"uploadId":"u","state":"o","partSize":1,"partCount":1.5})"}) {
        EXPECT_EQ(errorOf([&] { APIClient::uploadStatus(json(bad)); }),
                  APIError("invalid_response"))
            << bad;
    }
}

TEST(UploadReplies, GrantParser) {
    // The %2F in the signature must stay encoded, since a signed URL is valid only as it was
    // issued.
    const auto grant = APIClient::partGrant(json(
        R"({"url":"https://s.example.com/b/k?X-Amz-Signature=a%2Fb","headers":{"X-Amz-Checksum-Sha256":"q="},"expiresAtUnixMs":1700000000000})"));
    EXPECT_EQ(grant.url.absoluteString(), "https://s.example.com/b/k?X-Amz-Signature=a%2Fb");
    EXPECT_EQ(grant.headers, (std::map<std::string, std::string>{{"X-Amz-Checksum-Sha256", "q="}}));
    EXPECT_EQ(grant.expiresAtUnixMs, 1700000000000);
    // Empty headers are fine and a null expiry reads as none.
    const auto bare = APIClient::partGrant(
        json(R"({"url":"https://s.example.com/k","headers":{},"expiresAtUnixMs":null})"));
    EXPECT_TRUE(bare.headers.empty());
    EXPECT_FALSE(bare.expiresAtUnixMs);

    // Unlike the expiry, headers must be present, be an object and hold only strings.
    for (const std::string& bad : std::vector<std::string>{
             R"({"headers":{}})", R"({"url":"not a url","headers":{}})", R"({"url":"https://s/k"})",
             R"({"url":"https://s/k","headers":[]})", R"({"url":"https://s/k","headers":{"a":12}})",
             "null"}) {
        EXPECT_EQ(errorOf([&] { APIClient::partGrant(json(bad)); }), APIError("invalid_response"))
            << bad;
    }
}

TEST(UploadReplies, CompletionParser) {
    // The byte count may come as text, and the checksum is trimmed.
    EXPECT_EQ(
        APIClient::uploadCompletion(json(
            R"({"state":"completed","verified":true,"videoBytes":"42","checksumSha256":"  abc  ","measuredDurationMs":9,"acceptedActiveMs":7})")),
        (UploadCompletion{"completed", true, 42, "abc", 9, 7}));
    // A blank checksum reads as none, and the number 1 is not taken for true. Missing counts
    // become 0, but a missing measured duration stays absent.
    EXPECT_EQ(
        APIClient::uploadCompletion(json(R"({"state":"x","checksumSha256":"   ","verified":1})")),
        (UploadCompletion{"x", false, 0, std::nullopt, std::nullopt, 0}));
    EXPECT_EQ(errorOf([] { APIClient::uploadCompletion(json(R"({"verified":true})")); }),
              APIError("invalid_response"));
}

// Pairs a client with a fake session of its own, so requests are numbered from 0 in each test. The
// session comes first because the client is constructed with it.
class UploadCalls : public ::testing::Test {
protected:
    std::shared_ptr<test::FakeHttpSession> fake_ = std::make_shared<test::FakeHttpSession>();
    APIClient client_{ServerConfig("https://api.example.com"), ClientInfo{"1.0", 14, "en", "macos"},
                      fake_};
    // Holds just what the status parser requires; it also serves as the reply to a create.
    const std::string statusReply_ =
        R"({"success":true,"uploadId":"up_1","state":"open","partSize":8388608,"partCount":1})";
};

TEST_F(UploadCalls, CreateSendsTheCanonicalIdAndOnlyTheGivenMembers) {
    fake_->reply(200, statusReply_);
    fake_->reply(200, statusReply_);
    // Carries stale ids on purpose. The sessionId must be replaced by the canonical id, and
    // recordingContextId must vanish from the metadata; only fps passes through unchanged.
    const JSONValue::Object metadata{
        {"sessionId", "old"}, {"recordingContextId", "ctx-old"}, {"fps", 30}};
    client_.uploadCreate("tok", "0123456789ABCDEF0123456789ABCDEF", 1234, metadata, std::nullopt,
                         std::nullopt, std::nullopt);
    // An empty object or array counts as given and is sent, whereas nullopt above leaves the
    // member out.
    client_.uploadCreate("tok", "0123456789ABCDEF0123456789ABCDEF", 1234, metadata,
                         JSONValue(JSONValue::Object{}), JSONValue(JSONValue::Array{}), "ctx-1");
    const auto sent = fake_->requests();
    EXPECT_EQ(sent.at(0).url, "https://api.example.com/api/app/v1/upload-create?lang=en");
    EXPECT_EQ(
        sent.at(0).body,
        R"({"clientSessionId":"01234567-89ab-cdef-0123-456789abcdef","metadata":{"fps":30,"sessionId":"01234567-89ab-cdef-0123-456789abcdef"},"videoBytes":1234})");
    // The context id appears at the top level, not inside the metadata. Members come in
    // alphabetical order, which the exact comparison depends on.
    EXPECT_EQ(
        sent.at(1).body,
        R"({"audio":[],"clientSessionId":"01234567-89ab-cdef-0123-456789abcdef","device":{},"metadata":{"fps":30,"sessionId":"01234567-89ab-cdef-0123-456789abcdef"},"recordingContextId":"ctx-1","videoBytes":1234})");
}

TEST_F(UploadCalls, BadArgumentsAreRefusedBeforeSending) {
    EXPECT_EQ(errorOf([&] {
                  client_.uploadCreate("tok", "not-a-uuid", 1, {}, std::nullopt, std::nullopt,
                                       std::nullopt);
              }),
              APIError("invalid_request"));
    // An upload id is refused when it is empty, longer than 128 characters, or holds a slash, a
    // space or a non-ASCII letter. The four calls that take one must all apply this.
    for (const std::string& id :
         std::vector<std::string>{"", "a/b", std::string(129, 'a'), "up 1", "\xC3\xA9"}) {
        EXPECT_EQ(errorOf([&] { client_.uploadStatus("tok", id); }), APIError("invalid_request"))
            << id;
        EXPECT_EQ(errorOf([&] { client_.uploadPart("tok", id, 1, "x"); }),
                  APIError("invalid_request"))
            << id;
        EXPECT_EQ(errorOf([&] { client_.uploadComplete("tok", id); }), APIError("invalid_request"))
            << id;
        EXPECT_EQ(errorOf([&] { client_.uploadAbort("tok", id); }), APIError("invalid_request"))
            << id;
    }
    // Checked once at the end, so it covers every call made above.
    EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(UploadCalls, StatusIsNothingOn404AndRethrowsOtherErrors) {
    // An unknown upload is an ordinary answer here, not an error.
    fake_->reply(404, R"({"success":false,"code":"upload_not_found"})");
    // 128 characters is the longest id accepted, one less than the refused one in the test above.
    EXPECT_EQ(client_.uploadStatus("tok", std::string(128, 'a')), std::nullopt);
    EXPECT_EQ(fake_->requests().at(0).url,
              "https://api.example.com/api/app/v1/upload-status?lang=en&uploadId=" +
                  std::string(128, 'a'));
    // Other failures still throw, and the error carries the HTTP status.
    for (int status : {401, 409}) {
        fake_->reply(status, R"({"code":"nope"})");
        EXPECT_EQ(errorOf([&] { client_.uploadStatus("tok", "up_1"); }).httpStatus, status);
    }
    fake_->reply(200, statusReply_);
    EXPECT_EQ(client_.uploadStatus("tok", "up_1")->uploadId, "up_1");
}

TEST_F(UploadCalls, PartTransportReturnsEveryStatusAndRefusesUnsafeGrants) {
    URLSessionPartTransport transport(fake_);
    const auto url = *URL::parse("https://s.example.com/b/k?sig=1");
    fake_->reply(403, "<Error/>");
    // The status comes back as a plain value: a 403 from the storage does not throw.
    EXPECT_EQ(transport.putPart(url, {{"x-amz-checksum-sha256", "q="}}, "body"), 403);
    const auto put = fake_->requests().at(0);
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.url, "https://s.example.com/b/k?sig=1");
    EXPECT_EQ(put.body, "body");
    // The whole set is compared, so the transport may add no headers of its own to those of the
    // grant.
    EXPECT_EQ(put.headers, (HttpHeaders{{"x-amz-checksum-sha256", "q="}}));
    EXPECT_EQ(put.idleTimeout, std::chrono::milliseconds(60'000));

    // A line break inside a value would begin a new header line, so the grant is refused as an
    // invalid response.
    EXPECT_EQ(errorOf([&] {
                  transport.putPart(url, {{"x-amz-meta", "a\r\nHost: evil"}}, "body");
              }),
              APIError("invalid_response"));
    std::stop_source cancelled;
    // Stopped before the call, so the transport has to notice it before sending.
    cancelled.request_stop();
    EXPECT_THROW(transport.putPart(url, {}, "body", cancelled.get_token()), CancellationError);
    // Still only the first PUT: neither the refused nor the cancelled call reached the session.
    EXPECT_EQ(fake_->requests().size(), 1u);
}

}  // namespace
}  // namespace tolvane
