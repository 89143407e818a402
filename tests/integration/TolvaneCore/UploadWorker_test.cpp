// The upload worker against the loopback platform and its object storage,
// over real sockets: whole uploads, refused parts, interrupted uploads that a
// new process resumes, failed verifications and grants that must not be used.

#include "TolvaneCore/Upload/UploadWorker.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "HostKit/Net/URLError.hpp"
#include "TolvaneCore/Api/APIClient.hpp"
#include "TolvaneCore/Api/UploadPolicy.hpp"
#include "TolvaneCore/Base/UrlPolicy.hpp"
#include "TolvaneCore/Enrollment/EnrollmentView.hpp"
#include "TolvaneCore/Enrollment/Receipt.hpp"
#include "TolvaneCore/Transfer/URLSessionPartTransport.hpp"
#include "TolvaneCore/Upload/UploadRetryPolicy.hpp"
#include "tests/support/APIErrorOf.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/LocalPlatformProcess.hpp"
#include "tests/support/SameBytes.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

using test::errorOf;

using namespace std::chrono_literals;

constexpr std::int64_t mib = 1024 * 1024;

std::string bytesOf(std::int64_t size) {
    std::string bytes(static_cast<std::size_t>(size), '\0');
    std::uint32_t x = 2463534242u;
    for (auto& byte : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = static_cast<char>(x);
    }
    return bytes;
}

struct FileRecording final : UploadableRecording {
    std::string clip = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
    std::int64_t bytes = 0;
    std::string id() const override { return clip; }
    std::optional<std::string> participationId() const override { return "p-demo"; }
    std::optional<std::int64_t> videoBytes() const override { return bytes; }
    std::optional<std::string> recordingContextId() const override { return std::nullopt; }
    std::optional<JSONValue> audioManifest() const override { return std::nullopt; }
    JSONValue::Object uploadMetadata(const std::string& appVersion, std::int64_t,
                                     const std::string& scope,
                                     const std::set<std::string>&) const override {
        return {{"appVersion", appVersion}, {"captureScope", scope}, {"activeDurationMs", 700'000}};
    }
};

// The DEV storage check: plain HTTP to the fixture's port on 127.0.0.1 and
// only the checksum and content-type headers.
UploadWorker::PartValidator fixtureStorage(int port) {
    return [port](const URL& url, const std::map<std::string, std::string>& headers) {
        UrlPolicy::validateDevelopmentStorage(url, headers, "127.0.0.1");
        if (url.port() != port) throw APIError("invalid_response");
    };
}

std::shared_ptr<UploadWorker> makeWorker(int port) {
    auto api = std::make_shared<APIClient>(ServerConfig::localPlatform("127.0.0.1", port),
                                           ClientInfo{"3.1.0", 14, "en", "macos"});
    return std::make_shared<UploadWorker>(api, nullptr, std::make_shared<URLSessionPartTransport>(),
                                          "3.1.0", 14, nullptr, nullptr, "window",
                                          std::set<std::string>{"user_stop"}, fixtureStorage(port));
}

// One scripted 200 reply of a platform endpoint.
std::string replyFault(const std::string& endpoint, const std::string& reply) {
    return JSONValue(JSONValue::Object{{"path", "/api/app/v1/" + endpoint},
                                       {"status", 200},
                                       {"body", JSONValue::parse(reply)}})
        .encoded();
}

class UploadWorkerOverSockets : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<test::LocalPlatformProcess>();
        worker_ = makeWorker(server_->port());
        api_ =
            std::make_unique<APIClient>(ServerConfig::localPlatform("127.0.0.1", server_->port()),
                                        ClientInfo{"3.1.0", 14, "en", "macos"});
        token_ = api_->redeem("K7M2QX", "6f9619ff-8b86-d011-b42d-00c04fc964ff").sessionToken;
    }

    void makeVideo(std::int64_t size) {
        content_ = bytesOf(size);
        video_ = sandbox_.write("recording.mp4", content_);
        recording_.bytes = size;
    }

    UploadCompletion run(const std::optional<std::string>& existing = std::nullopt,
                         bool allowCreate = true) {
        return worker_->upload(
            recording_, token_, video_, existing, allowCreate, {},
            [this](const std::string& id) { uploadId_ = id; }, {},
            [this](int p) { progress_.push_back(p); });
    }

    void expectCutReportedBeforeResume(const std::string& fault,
                                       const std::vector<std::string>& expected);

    std::vector<test::LocalPlatformProcess::Request> storagePuts() const {
        std::vector<test::LocalPlatformProcess::Request> puts;
        for (auto& request : server_->requests()) {
            if (request.path.rfind("/storage/", 0) == 0) puts.push_back(request);
        }
        return puts;
    }

    std::unique_ptr<test::LocalPlatformProcess> server_;
    std::shared_ptr<UploadWorker> worker_;
    std::unique_ptr<APIClient> api_;
    std::string token_;
    test::Sandbox sandbox_;
    FileRecording recording_;
    std::filesystem::path video_;
    std::string content_;
    std::string uploadId_;
    std::vector<int> progress_;
};

TEST_F(UploadWorkerOverSockets, FiftyMiBInSevenPartsVerifiedAndSubmitted) {
    makeVideo(50 * mib);
    const UploadCompletion done = run();
    EXPECT_EQ(done.state, "uploaded");
    EXPECT_TRUE(done.verified);
    EXPECT_EQ(done.videoBytes, 50 * mib);
    EXPECT_EQ(progress_.back(), 100);
    EXPECT_EQ(progress_.size(), 8u);

    const auto puts = storagePuts();
    ASSERT_EQ(puts.size(), 7u);
    std::vector<std::string> sums;
    for (std::size_t i = 0; i < puts.size(); ++i) {
        const auto& put = puts[i];
        const std::int64_t length =
            UploadPolicy::partLength(static_cast<std::int64_t>(i) + 1, 50 * mib);
        const std::string sum = UploadPolicy::checksum(
            std::string_view(content_).substr(i * UploadPolicy::partSize, length));
        sums.push_back(sum);
        EXPECT_EQ(put.path, "/storage/" + uploadId_ + "/" + std::to_string(i + 1));
        EXPECT_EQ(put.bodyLength, static_cast<std::uint64_t>(length));
        EXPECT_EQ(put.header("Content-Length"), std::to_string(length));
        EXPECT_EQ(put.header("x-amz-checksum-sha256"), sum);
        EXPECT_EQ(put.header("Content-Type"), "application/octet-stream");
        // Only what the grant named (and HTTP itself needs) goes out.
        for (const char* absent :
             {"Expect", "Accept", "Authorization", "Transfer-Encoding", "User-Agent"}) {
            EXPECT_FALSE(put.header(absent).has_value()) << absent;
        }
    }
    EXPECT_EQ(done.checksumSha256, UploadPolicy::compositeChecksum(sums));
    EXPECT_TRUE(test::sameBytes(server_->storedObject(uploadId_), content_));

    // The platform calls go over the API session's connection and the parts
    // over the storage session's: one each for 16 requests, a second only
    // where the server closed an idle one (it keeps them 1 s). The two never
    // share one.
    std::set<std::string> apiConnections, storageConnections;
    for (const auto& request : server_->requests()) {
        if (request.path.rfind("/api/app/v1/upload-", 0) == 0)
            apiConnections.insert(request.connection);
    }
    for (const auto& put : puts) storageConnections.insert(put.connection);
    EXPECT_LE(apiConnections.size(), 2u);
    EXPECT_LE(storageConnections.size(), 2u);
    for (const auto& connection : storageConnections)
        EXPECT_EQ(apiConnections.count(connection), 0u) << connection;

    // The accepted time now meets the minimum; the participation is submitted.
    const UrlPolicy links{"127.0.0.1", {}, server_->port(), "127.0.0.1"};
    const EnrollmentView shown = EnrollmentView::parse(api_->enrollment(token_), links);
    EXPECT_EQ(shown.acceptedActiveMs, 700'000);
    api_->consent(token_, shown.consentRefs(), {"record_screen", "record_microphone"},
                  shown.checkboxesRevision);
    api_->installed(token_);
    const auto receipt =
        Receipt::parse(api_->submit(token_, "0b5d7c1e-2f3a-4b5c-8d9e-0f1a2b3c4d5e"), links);
    ASSERT_TRUE(receipt.has_value());
    EXPECT_FALSE(receipt->receiptId.empty());
    EXPECT_EQ(receipt->acceptedActiveMs, 700'000);
}

TEST_F(UploadWorkerOverSockets, PartRefusedByTheStorageIsSentAgainOnResume) {
    makeVideo(2 * UploadPolicy::partSize + 3);
    server_->corruptPart("up_1", 2);
    EXPECT_EQ(errorOf([&] { run(); }), APIError("s3_http_400", 400));
    EXPECT_EQ(uploadId_, "up_1");
    EXPECT_EQ(storagePuts().size(), 2u);
    EXPECT_TRUE(std::filesystem::exists(video_));

    server_->clearRequests();
    run(uploadId_, false);
    const auto puts = storagePuts();
    ASSERT_EQ(puts.size(), 2u);  // part 1 was kept; 2 and 3 go out
    EXPECT_EQ(puts[0].path, "/storage/up_1/2");
    EXPECT_EQ(puts[1].path, "/storage/up_1/3");
    EXPECT_EQ(server_->requestsTo("/api/app/v1/upload-create").size(), 0u);
    EXPECT_TRUE(test::sameBytes(server_->storedObject("up_1"), content_));
}

// Part 2 of three goes out over a connection that `fault` cuts. The worker reports the lost
// connection (a transient failure, which the queue waits out before it resumes) before anything
// else goes out: the transport never sends a part a second time by itself, since the storage may
// have kept a body whose reply was lost. The resumed upload asks the platform first (its status,
// a grant) and sends what is missing, each sending on a connection of its own. The storage PUTs
// in the end are `expected`.
void UploadWorkerOverSockets::expectCutReportedBeforeResume(
    const std::string& fault, const std::vector<std::string>& expected) {
    makeVideo(3 * UploadPolicy::partSize);
    server_->addFault(fault);
    try {
        run();
        ADD_FAILURE() << "the upload went on past the cut without reporting it";
    } catch (const URLError& error) {
        EXPECT_EQ(error.code, URLError::networkConnectionLost);
        EXPECT_TRUE(UploadRetryPolicy::isTransient(error));
    }
    // When the loss is reported, part 2 went out once, on the connection that was cut.
    auto puts = storagePuts();
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_EQ(puts[0].path, "/storage/up_1/1");
    EXPECT_EQ(puts[1].path, "/storage/up_1/2");
    const std::string cut = puts[1].connection;
    const std::size_t reported = server_->requests().size();

    run(uploadId_, false);
    EXPECT_TRUE(test::sameBytes(server_->storedObject("up_1"), content_));
    std::vector<std::string> paths;
    for (const auto& put : storagePuts()) paths.push_back(put.path);
    EXPECT_EQ(paths, expected);
    const auto requests = server_->requests();
    ASSERT_GT(requests.size(), reported);
    EXPECT_EQ(requests[reported].path.rfind("/api/app/v1/", 0), 0u) << requests[reported].path;
    for (std::size_t i = reported; i < requests.size(); ++i)
        EXPECT_NE(requests[i].connection, cut) << requests[i].path;
}

TEST_F(UploadWorkerOverSockets, ConnectionCutMidPartIsReplacedAndThePartSentAgain) {
    expectCutReportedBeforeResume(
        R"({"path": "/storage/up_1/2", "closeConnection": true})",
        {"/storage/up_1/1", "/storage/up_1/2", "/storage/up_1/2", "/storage/up_1/3"});
}

// The storage kept part 2 and its reply was lost: the resumed upload finds it listed and sends
// only part 3.
TEST_F(UploadWorkerOverSockets, ConnectionCutAfterThePartWasStoredIsReportedAndNotSentAgain) {
    expectCutReportedBeforeResume(R"({"path": "/storage/up_1/2", "cutAfterRoute": true})",
                                  {"/storage/up_1/1", "/storage/up_1/2", "/storage/up_1/3"});
}

TEST_F(UploadWorkerOverSockets, CompletionThatDoesNotMatchIsNotVerified) {
    makeVideo(1000);
    const std::vector<std::string> replies = {
        R"({"success":true,"state":"uploaded","verified":true,"videoBytes":999,"checksumSha256":"x-1"})",
        R"({"success":true,"state":"uploaded","verified":true,"videoBytes":1000,"checksumSha256":"  "})",
        R"({"success":true,"state":"uploaded","verified":false,"videoBytes":1000,"checksumSha256":"x-1"})",
    };
    for (const auto& reply : replies) {
        server_->addFault(replyFault("upload-complete", reply));
        EXPECT_EQ(errorOf([&] { run(); }), APIError("verification_failed")) << reply;
        EXPECT_EQ(test::Sandbox::read(video_), content_);
    }
}

TEST_F(UploadWorkerOverSockets, GrantsThatMustNotBeUsedSendNothing) {
    makeVideo(1000);
    const std::string sum = UploadPolicy::checksum(content_);
    const std::string storage =
        "http://127.0.0.1:" + std::to_string(server_->port()) + "/storage/up_1/1";
    struct Row {
        const char* name;
        std::string url;
        std::string headers;
    };
    const std::vector<Row> rows = {
        {"another port",
         "http://127.0.0.1:" + std::to_string(server_->port() + 1) + "/storage/up_1/1",
         R"({"x-amz-checksum-sha256":")" + sum + R"("})"},
        {"another host", "http://127.0.0.2:" + std::to_string(server_->port()) + "/storage/up_1/1",
         R"({"x-amz-checksum-sha256":")" + sum + R"("})"},
        {"https", "https://127.0.0.1:" + std::to_string(server_->port()) + "/storage/up_1/1",
         R"({"x-amz-checksum-sha256":")" + sum + R"("})"},
        {"forbidden header", storage,
         R"({"x-amz-checksum-sha256":")" + sum + R"(","Authorization":"Bearer x"})"},
        {"line break in a value", storage,
         R"({"x-amz-checksum-sha256":")" + sum + R"(","content-type":"a\r\nX-Evil: 1"})"},
        {"checksum of other bytes", storage,
         R"({"x-amz-checksum-sha256":")" + UploadPolicy::checksum("x") + R"("})"},
    };
    for (const auto& row : rows) {
        server_->clearRequests();
        server_->addFault(replyFault("upload-part", R"({"success":true,"url":")" + row.url +
                                                        R"(","headers":)" + row.headers + "}"));
        EXPECT_EQ(errorOf([&] { run(); }), APIError("invalid_response")) << row.name;
        EXPECT_TRUE(storagePuts().empty()) << row.name;
        EXPECT_TRUE(server_->requestsTo("/api/app/v1/upload-complete").empty()) << row.name;
    }
}

TEST_F(UploadWorkerOverSockets, StatusThatLiesAboutPartsIsCaught) {
    makeVideo(UploadPolicy::partSize + 10);
    server_->corruptPart("up_1", 1);
    EXPECT_EQ(errorOf([&] { run(); }).code,
              "s3_http_400");  // leaves an upload with nothing stored
    const std::string sum1 =
        UploadPolicy::checksum(std::string_view(content_).substr(0, UploadPolicy::partSize));
    const std::string sum2 =
        UploadPolicy::checksum(std::string_view(content_).substr(UploadPolicy::partSize));
    const std::string shape = R"("uploadId":"up_1","state":"open","partSize":8388608,)";

    // Another part size or count: refused before any part is read.
    for (
        const char* lie :
        {R"({"success":true,"uploadId":"up_1","state":"open","partSize":5242880,"partCount":2})",
         R"({"success":true,"uploadId":"up_1","state":"open","partSize":8388608,"partCount":3})"}) {
        server_->clearRequests();
        server_->addFault(JSONValue(JSONValue::Object{{"path", "/api/app/v1/upload-status"},
                                                      {"status", 200},
                                                      {"body", JSONValue::parse(lie)}})
                              .encoded());
        EXPECT_EQ(errorOf([&] { run(std::string("up_1"), false); }), APIError("invalid_response"));
        EXPECT_TRUE(storagePuts().empty());
    }

    // Parts claimed but never stored: skipped, and the platform's own check
    // at completion refuses the upload; nothing is taken as sent.
    server_->clearRequests();
    server_->addFault(
        JSONValue(JSONValue::Object{
                      {"path", "/api/app/v1/upload-status"},
                      {"status", 200},
                      {"body", JSONValue::parse(
                                   "{\"success\":true," + shape + R"("partCount":2,"parts":[)" +
                                   R"({"partNumber":1,"size":8388608,"checksumSha256":")" + sum1 +
                                   R"("},{"partNumber":2,"size":10,"checksumSha256":")" + sum2 +
                                   R"("}]})")}})
            .encoded());
    const APIError error = errorOf([&] { run(std::string("up_1"), false); });
    EXPECT_EQ(error.code, "upload_incomplete");
    EXPECT_EQ(error.httpStatus, 409);
    EXPECT_TRUE(storagePuts().empty());
    EXPECT_EQ(test::Sandbox::read(video_), content_);
}

// The uploading process is killed while part 4 of 7 is on its way; a new
// process resumes the upload from the id the first one recorded and sends
// only the four parts the storage does not hold.
TEST_F(UploadWorkerOverSockets, KilledUploadIsResumedByANewProcess) {
    makeVideo(50 * mib);
    const auto idFile = sandbox_ / "upload-id";
    server_->addFault(R"({"path":"/storage/up_1/4","method":"PUT","status":200,"stallMs":30000})");

    const pid_t child = test::startChild(
        "upload-until-killed",
        {std::to_string(server_->port()), token_, video_.string(), idFile.string()});

    // Wait for part 4's PUT to reach the storage, then kill the uploader.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (server_->requestsTo("/storage/up_1/4").empty() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(server_->requestsTo("/storage/up_1/4").empty())
        << "the child never reached part 4";
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    server_->clearFaults();
    server_->clearRequests();
    const std::string recorded = test::Sandbox::read(idFile);
    EXPECT_EQ(recorded, "up_1");
    const UploadCompletion done = run(recorded, false);
    EXPECT_TRUE(done.verified);

    std::vector<std::string> sent;
    for (const auto& put : storagePuts()) sent.push_back(put.path);
    EXPECT_EQ(sent, (std::vector<std::string>{"/storage/up_1/4", "/storage/up_1/5",
                                              "/storage/up_1/6", "/storage/up_1/7"}));
    EXPECT_EQ(server_->requestsTo("/api/app/v1/upload-part").size(), 4u);
    EXPECT_TRUE(test::sameBytes(server_->storedObject("up_1"), content_));
}

// The child of the test above: uploads until it is killed. Exits 1 when the
// upload ends instead, 2 when it fails.
int uploadUntilKilled(const std::vector<std::string>& arguments) {
    if (arguments.size() != 4) return 2;
    const std::string& video = arguments[2];
    const std::string& idFile = arguments[3];
    try {
        FileRecording recording;
        recording.bytes = static_cast<std::int64_t>(std::filesystem::file_size(video));
        const auto worker = makeWorker(std::stoi(arguments[0]));
        worker->upload(recording, arguments[1], video, std::nullopt, true, {},
                       [&](const std::string& id) {
                           std::ofstream(idFile)
                               << id;  // what the clip store keeps for the next attempt
                       },
                       {}, {});
    } catch (const std::exception&) {
        return 2;
    }
    return 1;
}
const test::ChildEntry uploadChild("upload-until-killed", uploadUntilKilled);

}  // namespace
}  // namespace tolvane
