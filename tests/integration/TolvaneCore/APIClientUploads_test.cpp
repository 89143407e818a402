// The upload calls and the part PUT against the loopback platform.

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <thread>

#include "HostKit/Crypto/Base64.hpp"
#include "HostKit/Crypto/SHA256.hpp"
#include "HostKit/Dispatch/CancellationError.hpp"
#include "TolvaneCore/Api/APIClient.hpp"
#include "TolvaneCore/Transfer/URLSessionPartTransport.hpp"
#include "tests/support/LocalPlatformSuite.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

// Encodes the raw digest bytes, not their hex text. The tests expect this same base64 string in
// the grant's checksum header and in the part list the platform reports back.
std::string checksumOf(const std::string& bytes) {
    const auto digest = SHA256::digest(bytes);
    return Base64::encode(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

class UploadsOverSockets : public test::LocalPlatformSuite {
protected:
    // The id goes in as bare upper-case hex and the metadata carries a stale recordingContextId
    // beside the real "ctx-9". The first test's expected body shows the id lower-cased with
    // dashes, the stale entry gone and "ctx-9" at the top level.
    UploadStatus create(std::int64_t videoBytes) {
        return client_.uploadCreate(token_, "A1B2C3D4E5F60718293A4B5C6D7E8F90", videoBytes,
                                    {{"durationMs", 1200}, {"recordingContextId", "stale"}},
                                    std::nullopt, std::nullopt, "ctx-9");
    }

    // Member initialisers run before SetUp, so server_ must already answer when the port is read
    // here and the token issued below.
    APIClient client_{ServerConfig::localPlatform("127.0.0.1", server_->port()),
                      ClientInfo{"3.1.0", 14, "en", "macos"}};
    URLSessionPartTransport transport_;
    std::string token_ = server_->issueToken();
};

TEST_F(UploadsOverSockets, OnePartFromCreateToVerifiedCompletion) {
    const std::string part(3000, 'v');
    const UploadStatus created = create(static_cast<std::int64_t>(part.size()));
    // 3000 bytes fit in one part of 8 MiB, hence a part count of 1.
    EXPECT_EQ(created.partSize, 8 * 1024 * 1024);
    EXPECT_EQ(created.partCount, 1);
    EXPECT_EQ(created.state, "open");
    EXPECT_TRUE(created.parts.empty());

    const auto body = server_->requestsTo("/api/app/v1/upload-create").at(0).body;
    // Compared as text, so a change in key order or number format fails here too.
    EXPECT_EQ(
        body,
        R"({"clientSessionId":"a1b2c3d4-e5f6-0718-293a-4b5c6d7e8f90","metadata":{"durationMs":1200,)"
        R"("sessionId":"a1b2c3d4-e5f6-0718-293a-4b5c6d7e8f90"},"recordingContextId":"ctx-9","videoBytes":3000})");

    const PartGrant grant = client_.uploadPart(token_, created.uploadId, 1, checksumOf(part));
    EXPECT_EQ(grant.headers.at("x-amz-checksum-sha256"), checksumOf(part));
    ASSERT_TRUE(grant.expiresAtUnixMs.has_value());
    // The grant's headers are passed on as received: the storage checks the body against the
    // checksum they carry.
    EXPECT_EQ(transport_.putPart(grant.url, grant.headers, part), 200);

    const auto put = server_->requestsTo("/storage/" + created.uploadId + "/1").at(0);
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.bodyLength, 3000u);
    EXPECT_EQ(put.header("Content-Length"), "3000");
    EXPECT_FALSE(put.header("Expect").has_value());
    // The session token goes to the platform calls; the storage PUT must not carry it.
    EXPECT_FALSE(put.header("Authorization").has_value());

    const auto status = client_.uploadStatus(token_, created.uploadId);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->parts, (std::vector<UploadPartState>{{1, 3000, checksumOf(part)}}));

    const UploadCompletion done = client_.uploadComplete(token_, created.uploadId);
    EXPECT_EQ(done.state, "uploaded");
    EXPECT_TRUE(done.verified);
    EXPECT_EQ(done.videoBytes, 3000);
    EXPECT_TRUE(done.checksumSha256.has_value());
}

TEST_F(UploadsOverSockets, StorageStatusesAreReturnedNotThrown) {
    const UploadStatus created = create(10);
    const std::string part(10, 'a');
    const PartGrant grant = client_.uploadPart(token_, created.uploadId, 1, checksumOf(part));
    // Another body under the granted checksum: the storage refuses the digest.
    EXPECT_EQ(transport_.putPart(grant.url, grant.headers, std::string(10, 'b')), 400);
    // Without the checksum header, or with a forged signature.
    EXPECT_EQ(transport_.putPart(grant.url, {}, part), 400);
    // The granted headers and body are right here, so the altered signature alone explains 403
    // instead of 400.
    EXPECT_EQ(transport_.putPart(*URL::parse(server_->baseURL() + "/storage/" + created.uploadId +
                                             "/1?X-Amz-Signature=x"),
                                 grant.headers, part),
              403);
    // Three refused PUTs must leave no part recorded.
    EXPECT_EQ(client_.uploadStatus(token_, created.uploadId)->parts.size(), 0u);
}

TEST_F(UploadsOverSockets, UnknownAbortedAndUnauthorisedUploads) {
    EXPECT_EQ(client_.uploadStatus(token_, "up_does_not_exist"), std::nullopt);

    const UploadStatus created = create(10);
    client_.uploadAbort(token_, created.uploadId);
    // An aborted upload is still found and reports its state, while an unknown id above gives
    // nullopt.
    EXPECT_EQ(client_.uploadStatus(token_, created.uploadId)->state, "aborted");

    try {
        client_.uploadStatus("expired-token", created.uploadId);
        ADD_FAILURE() << "an unknown token was accepted";
    } catch (const APIError& error) {
        EXPECT_EQ(error.code, "session_expired");
        EXPECT_EQ(error.httpStatus, 401);
    }
}

TEST_F(UploadsOverSockets, CancellingAStalledPartPutEndsItPromptly) {
    const UploadStatus created = create(10);
    const std::string part(10, 'a');
    const PartGrant grant = client_.uploadPart(token_, created.uploadId, 1, checksumOf(part));
    // The hold is set before the thread starts, so the PUT cannot slip past it.
    const std::int64_t held = server_->hold("/storage/" + created.uploadId + "/1", "PUT");

    std::exception_ptr failure;
    std::chrono::steady_clock::time_point ended;
    std::chrono::steady_clock::time_point cancelled;
    bool reached = false;
    {
        std::jthread task([&](std::stop_token stop) {
            try {
                transport_.putPart(grant.url, grant.headers, part, stop);
            } catch (...) {
                // An exception leaving the thread function would end the whole process, so it is
                // kept and examined after the join.
                failure = std::current_exception();
            }
            ended = std::chrono::steady_clock::now();
        });
        // Cancelling after the PUT has reached the server tests a request in flight rather than
        // one not yet started.
        reached = server_->waitUntilHeld(held);
        cancelled = std::chrono::steady_clock::now();
        task.request_stop();
    }
    // The jthread has joined at the brace above, so failure and ended can be read without a lock.
    // Releasing earlier could let the PUT finish by a normal reply; releasing after the ASSERT
    // would leave it held when that fails.
    server_->release(held);
    ASSERT_TRUE(reached) << "the part never reached the storage";
    EXPECT_LT(ended - cancelled, 2s);
    ASSERT_TRUE(failure);
    EXPECT_THROW(std::rethrow_exception(failure), CancellationError);
}

}  // namespace
}  // namespace tolvane
