// The upload worker against an in-memory platform and a fake part transport.

#include "TolvaneCore/Upload/UploadWorker.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "HostKit/Dispatch/CancellationError.hpp"
#include "HostKit/Net/HttpSession.hpp"
#include "TolvaneCore/Api/APIClient.hpp"
#include "TolvaneCore/Api/UploadPolicy.hpp"
#include "TolvaneCore/Base/ManualTimeSource.hpp"
#include "TolvaneCore/Recording/SessionStore.hpp"
#include "tests/support/APIErrorOf.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

using test::errorOf;

constexpr std::int64_t mib8 = UploadPolicy::partSize;
const std::string clipId = "0123456789abcdef0123456789abcdef";

// Fills the buffer with a repeatable pattern of the letters from seed to seed + 22. Byte 1 is 'a'
// + 7 = 'h' and byte 4 is 'a' + 28 % 23 = 'f'. The i / 4096 term shifts the pattern by one in each
// new block, so that data read from a wrong offset is likely to give another checksum.
std::string bytesOf(std::int64_t size, char seed = 'a') {
    std::string bytes(static_cast<std::size_t>(size), '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(seed + (i * 7 + i / 4096) % 23);
    return bytes;
}

// The platform's upload endpoints, in memory. Knobs let a test make it lie.
class FakePlatform final : public HttpSession {
public:
    // The parts are keyed by part number. The map's ascending order is what the status reply and
    // the composite checksum rely on.
    struct Upload {
        std::int64_t videoBytes = 0;
        std::string state = "open";
        std::map<std::int64_t, UploadPartState> parts;
    };

    // Guards the mutable state that perform, count and the fake transport touch. Tests read the
    // members directly, which works because each run has returned by then.
    mutable std::mutex mutex;
    mutable std::vector<std::string> calls;  // endpoint names in order
    mutable std::vector<JSONValue> createBodies;
    mutable std::map<std::string, Upload> uploads;
    std::int64_t partSizeReply = mib8;
    // Added to the correct part count in status replies, so 1 or -1 makes the reply disagree with
    // the announced video size.
    std::int64_t partCountOffset = 0;
    std::function<void(JSONValue::Object&)> editGrant;
    std::function<void(JSONValue::Object&)> editCompletion;
    mutable std::vector<std::pair<int, std::string>> createErrors;  // status, code; used first
    std::function<void()> onCall;

    // Answers by endpoint name and logs each request in calls before looking at it, so that
    // refused and unknown requests show up there too.
    HttpResponse perform(const HttpRequest& request, std::stop_token) const override {
        // Called before the lock is taken, so a hook may itself use count(), which locks the same
        // non-recursive mutex.
        if (onCall) onCall();
        std::lock_guard lock(mutex);
        // Cuts the URL after "/v1/" and then at the query, so ".../v1/upload-status?uploadId=up_1"
        // is logged as "upload-status". The endpoint variable keeps the query, because the status
        // branch reads the id from it.
        const std::string endpoint = request.url.substr(request.url.find("/v1/") + 4);
        const std::string name = endpoint.substr(0, endpoint.find('?'));
        calls.push_back(name);
        const JSONValue body =
            request.body && !request.body->empty() ? JSONValue::parse(*request.body) : JSONValue();
        if (name == "upload-create") {
            // The body is kept before any queued error is answered, so a refused create still
            // counts in createBodies.
            createBodies.push_back(body);
            if (!createErrors.empty()) {
                // The binding holds a copy of the front entry. It has to, since the next line
                // erases that entry while status and code are still needed for the reply.
                const auto [status, code] = createErrors.front();
                createErrors.erase(createErrors.begin());
                return reply(status, JSONValue::Object{{"success", false}, {"code", code}});
            }
            // Ids follow the number of uploads held: up_1 on an empty map, then up_2. Clearing
            // uploads therefore starts the numbering again at up_1.
            const std::string id = "up_" + std::to_string(uploads.size() + 1);
            uploads[id].videoBytes = body["videoBytes"]->optInt64();
            return statusReply(id);
        }
        if (name == "upload-status") {
            const std::string id = endpoint.substr(endpoint.find("uploadId=") + 9);
            if (uploads.count(id) == 0)
                return reply(404, JSONValue::Object{{"success", false}, {"code", "not_found"}});
            return statusReply(id);
        }
        if (name == "upload-part") {
            const std::string id = JSONValue::optString((*body.objectPtr()).at("uploadId"));
            const auto n = body["partNumber"]->optInt64();
            // An honest grant hands back the checksum the worker asked for as the header to sign
            // the PUT with. The upload id and part number go into the URL path, where
            // FakeTransport reads them again.
            JSONValue::Object grant{
                {"success", true},
                {"url",
                 "https://bucket.s3.eu-west-1.amazonaws.com/rec/" + id + "/" + std::to_string(n)},
                {"headers", JSONValue::Object{{"x-amz-checksum-sha256", *body["checksumSha256"]}}}};
            if (editGrant) editGrant(grant);
            return reply(200, grant);
        }
        // Totals whatever parts are held and does not compare them with the announced size.
        // Judging the numbers in the reply is left to the worker, which is what these tests are
        // after.
        if (name == "upload-complete") {
            const std::string id = JSONValue::optString((*body.objectPtr()).at("uploadId"));
            Upload& upload = uploads[id];
            std::int64_t total = 0;
            std::vector<std::string> sums;
            for (const auto& [number, part] : upload.parts) {
                total += part.size;
                // Needs a checksum on each part. A part seeded without one has to be replaced by a
                // fresh PUT before completion is requested.
                sums.push_back(*part.checksumSha256);
            }
            // The state stays "uploaded" for later status calls, so a test that wants to run
            // through the same upload's parts again must set it back to "open".
            upload.state = "uploaded";
            JSONValue::Object done{
                {"success", true},
                {"state", "uploaded"},
                {"verified", true},
                {"videoBytes", total},
                {"checksumSha256", UploadPolicy::compositeChecksum(sums).value_or("")},
                {"acceptedActiveMs", 1234}};
            // Edits run last, on the finished reply, so a test can falsify one field and leave the
            // others correct.
            if (editCompletion) editCompletion(done);
            return reply(200, done);
        }
        return reply(404, JSONValue::Object{{"success", false}, {"code", "not_found"}});
    }

    std::int64_t count(const std::string& name) const {
        std::lock_guard lock(mutex);
        return std::count(calls.begin(), calls.end(), name);
    }

private:
    static HttpResponse reply(int status, const JSONValue& body) {
        HttpResponse response;
        response.status = status;
        response.body = body.encoded();
        response.headers = {{"Content-Type", "application/json"}};
        return response;
    }
    // The caller must already hold the mutex; locking it again here would be undefined behaviour.
    // The id must exist as well, because at() throws for an unknown one.
    HttpResponse statusReply(const std::string& id) const {
        const Upload& upload = uploads.at(id);
        JSONValue::Array parts;
        for (const auto& [n, part] : upload.parts) {
            JSONValue::Object entry{{"partNumber", part.partNumber}, {"size", part.size}};
            // The key is left out when there is no checksum, instead of being sent as null or as
            // an empty string.
            if (part.checksumSha256) entry["checksumSha256"] = *part.checksumSha256;
            parts.push_back(entry);
        }
        // Rounds up without overflow: 20,000,000 bytes give 19,999,999 / 8,388,608 + 1 = 3 parts,
        // and exactly one part size gives 1. It divides by mib8 and not by partSizeReply, so a
        // false part size leaves the count correct and each lie can be tested alone.
        const std::int64_t count = upload.videoBytes > 0 ? (upload.videoBytes - 1) / mib8 + 1 : 0;
        return reply(200, JSONValue::Object{{"success", true},
                                            {"uploadId", id},
                                            {"state", upload.state},
                                            {"partSize", partSizeReply},
                                            {"partCount", count + partCountOffset},
                                            {"parts", parts}});
    }
};

// Records every PUT and stores accepted parts in the fake platform.
class FakeTransport final : public PartTransport {
public:
    explicit FakeTransport(std::shared_ptr<FakePlatform> platform)
        : platform_(std::move(platform)) {}

    struct Put {
        std::string url;
        std::map<std::string, std::string> headers;
        std::int64_t size;
        std::string checksum;
    };
    std::vector<Put> puts;
    std::vector<int> statuses;  // answered in order, then 200
    std::function<void(std::int64_t)> onPut;

    // Computes the checksum from the bytes it receives, not from the header, so a test can compare
    // what was sent with what was promised.
    int putPart(const URL& url, const std::map<std::string, std::string>& headers, std::string body,
                std::stop_token) override {
        const std::string sum = UploadPolicy::checksum(body);
        puts.push_back(
            {url.absoluteString(), headers, static_cast<std::int64_t>(body.size()), sum});
        // Runs after the PUT is recorded but before its status is chosen and the part is stored.
        // The argument is the number of PUTs so far, starting at 1, and not the part number: on a
        // resumed upload the two can differ.
        if (onPut) onPut(static_cast<std::int64_t>(puts.size()));
        const int status = statuses.empty() ? 200 : statuses.front();
        if (!statuses.empty()) statuses.erase(statuses.begin());
        // Any 2xx stores the part. Other statuses leave the platform without it, so a resumed
        // upload has to send it again.
        if (status / 100 == 2) {
            const std::string path = url.path();
            // The path is "/rec/<id>/<n>", and 5 is the length of "/rec/". For "/rec/up_1/3" the
            // last slash is at 9, which gives an id of 4 characters, "up_1", and part number 3.
            const std::string id = path.substr(5, path.rfind('/') - 5);
            const std::int64_t n = std::stoll(path.substr(path.rfind('/') + 1));
            std::lock_guard lock(platform_->mutex);
            // Replaces an earlier entry of the same number, so a seeded part with a wrong size or
            // checksum is corrected once it is sent again.
            platform_->uploads[id].parts[n] =
                UploadPartState{n, static_cast<std::int64_t>(body.size()), sum};
        }
        return status;
    }

private:
    std::shared_ptr<FakePlatform> platform_;
};

// A recording with settable size and device and otherwise fixed answers. The metadata echoes the
// worker's own settings back, which lets a test see in the create body what the worker passed in.
struct FakeRecording final : UploadableRecording {
    std::string clip = clipId;
    std::optional<std::int64_t> bytes;
    std::optional<JSONValue> device;
    std::string id() const override { return clip; }
    std::optional<std::string> participationId() const override { return "p-1"; }
    std::optional<std::int64_t> videoBytes() const override { return bytes; }
    std::optional<std::string> recordingContextId() const override { return "ctx-1"; }
    std::optional<JSONValue> audioManifest() const override {
        return JSONValue::Object{{"schemaVersion", 1}};
    }
    std::optional<JSONValue> uploadDevice() const override { return device; }
    JSONValue::Object uploadMetadata(const std::string& appVersion, std::int64_t os,
                                     const std::string& scope,
                                     const std::set<std::string>& reasons) const override {
        return {{"appVersion", appVersion},
                {"osSdk", os},
                {"captureScope", scope},
                {"reasons", static_cast<std::int64_t>(reasons.size())}};
    }
};

class UploadWorkerTest : public ::testing::Test {
protected:
    // Declared before the transport and the worker because members are built in this order, and
    // both of those take a copy of this pointer.
    std::shared_ptr<FakePlatform> platform_ = std::make_shared<FakePlatform>();
    std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>(platform_);
    std::vector<std::string> validated_;
    std::function<void(const URL&)> validateHook_;
    // The null pointers stand for the session store, the clock and the audio merger. This worker
    // can send a recording handed to it directly, but it cannot look one up by id.
    UploadWorker worker_{
        std::make_shared<APIClient>(ServerConfig("https://api.example.com"),
                                    ClientInfo{"1.0", 14, "en", "macos"}, platform_),
        nullptr,
        transport_,
        "2.5.0",
        14,
        nullptr,
        nullptr,
        "window",
        {"user_stop", "max_size"},
        [this](const URL& url, const std::map<std::string, std::string>&) {
            // Noted before the hook runs, so a URL that the hook refuses is still listed.
            validated_.push_back(url.absoluteString());
            if (validateHook_) validateHook_(url);
        }};
    test::Sandbox sandbox_;
    FakeRecording recording_;
    std::filesystem::path video_;
    std::string content_;
    std::vector<std::string> allocated_;
    std::vector<std::pair<std::int64_t, int>> parts_;
    std::vector<int> progress_;
    std::stop_source stop_;

    // Writes the file and sets the size the recording claims. Passing a different announced size
    // imitates a file that changed after its size was recorded.
    void makeVideo(std::int64_t size, std::optional<std::int64_t> announced = std::nullopt) {
        content_ = bytesOf(size);
        video_ = sandbox_.write("recording.mp4", content_);
        recording_.bytes = announced.value_or(size);
    }

    // Runs one whole transfer and collects its callbacks. The collected vectors, the PUTs and the
    // calls add up over several runs, so a test that runs twice clears those it wants to check
    // again.
    UploadCompletion run(const std::optional<std::string>& existing = std::nullopt,
                         bool allowCreate = true, UploadWorker::VideoOpener opener = {}) {
        return worker_.upload(
            recording_, std::string("tok"), video_, existing, allowCreate, opener,
            [this](const std::string& id) { allocated_.push_back(id); },
            [this](std::int64_t n, int percent) { parts_.emplace_back(n, percent); },
            [this](int percent) { progress_.push_back(percent); }, stop_.get_token());
    }

    // Pretends an earlier attempt stored these parts of upload "up_1".
    void seedUpload(const std::vector<UploadPartState>& parts, const std::string& state = "open") {
        FakePlatform::Upload upload;
        // Dereferences the recorded size, so makeVideo has to come first.
        upload.videoBytes = *recording_.bytes;
        upload.state = state;
        for (const auto& part : parts) upload.parts[part.partNumber] = part;
        platform_->uploads["up_1"] = upload;
    }
};

TEST_F(UploadWorkerTest, CreatesSendsThreePartsAndVerifies) {
    makeVideo(20'000'000);
    const UploadCompletion done = run();
    EXPECT_EQ(done.state, "uploaded");
    EXPECT_EQ(done.acceptedActiveMs, 1234);
    EXPECT_EQ(allocated_, std::vector<std::string>{"up_1"});
    // Percentages are rounded down over the bytes sent: 8,388,608 of 20,000,000 is 41.9, shown as
    // 41, and two parts make 83. The third part would reach 100 but is held at 99. The value 100
    // is reported only after the completion has been verified.
    EXPECT_EQ(parts_, (std::vector<std::pair<std::int64_t, int>>{{1, 41}, {2, 83}, {3, 99}}));
    EXPECT_EQ(progress_, (std::vector<int>{41, 83, 99, 100}));
    EXPECT_EQ(platform_->calls,
              (std::vector<std::string>{"upload-create", "upload-part", "upload-part",
                                        "upload-part", "upload-complete"}));
    ASSERT_EQ(transport_->puts.size(), 3u);
    // The last part carries the rest: 20,000,000 - 16,777,216 = 3,222,784 bytes.
    const std::vector<std::int64_t> sizes = {mib8, mib8, 20'000'000 - 2 * mib8};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& put = transport_->puts[i];
        EXPECT_EQ(put.size, sizes[i]);
        EXPECT_EQ(put.checksum,
                  UploadPolicy::checksum(std::string_view(content_).substr(i * mib8, put.size)));
        // Compares the whole map, so an additional header on the PUT would fail as well as a
        // missing one.
        EXPECT_EQ(put.headers,
                  (std::map<std::string, std::string>{{"x-amz-checksum-sha256", put.checksum}}));
        EXPECT_EQ(validated_.at(i), put.url);
    }
    const JSONValue& create = platform_->createBodies.at(0);
    // The 32 hex digits of the clip id go out in dashed UUID form, grouped 8-4-4-4-12.
    EXPECT_EQ(create["clientSessionId"]->stringValue(), "01234567-89ab-cdef-0123-456789abcdef");
    EXPECT_EQ(create["videoBytes"]->int64Value(), 20'000'000);
    EXPECT_EQ((*create["metadata"])["captureScope"]->stringValue(), "window");
    EXPECT_EQ((*create["metadata"])["appVersion"]->stringValue(), "2.5.0");
    EXPECT_EQ((*create["metadata"])["reasons"]->int64Value(), 2);
    EXPECT_EQ(create["recordingContextId"]->stringValue(), "ctx-1");
    // With no device on the recording the key has to be absent from the body.
    EXPECT_FALSE(create["device"].has_value());
}

TEST_F(UploadWorkerTest, SizeAndCountRefusedBeforeAnyRequest) {
    makeVideo(10);
    for (const auto& bytes : std::vector<std::optional<std::int64_t>>{std::nullopt, 0, -5}) {
        // The file on disk holds 10 bytes throughout. The recorded size alone causes the refusal,
        // whether it is unknown, zero or negative.
        recording_.bytes = bytes;
        EXPECT_EQ(errorOf([&] { run(); }), APIError("local_video_missing"))
            << "bytes " << (bytes ? std::to_string(*bytes) : "unknown");
    }
    // One byte more than 10,000 parts of 8,388,608 bytes can hold. The file is not that long; the
    // refusal comes from the announced size before anything is sent.
    recording_.bytes = 83'886'080'001;
    EXPECT_EQ(errorOf([&] { run(); }), APIError("invalid_request"));
    EXPECT_TRUE(platform_->calls.empty());
}

TEST_F(UploadWorkerTest, UnusableIdsAndMissingUploads) {
    makeVideo(100);
    // Ignored ids: creation when allowed, else 404 without any request.
    for (const std::string& id : std::vector<std::string>{"", "bad.id", std::string(129, 'a')}) {
        EXPECT_EQ(errorOf([&] { run(id, false); }), APIError("not_found", 404)) << id;
    }
    EXPECT_TRUE(platform_->calls.empty());
    run(std::string("bad id"), true);
    EXPECT_EQ(platform_->calls.front(), "upload-create");

    // Upload-status 404: create when allowed, else not_found 404.
    platform_->calls.clear();
    // "gone" is well formed, so this time the platform is asked and its 404 decides.
    EXPECT_EQ(errorOf([&] { run(std::string("gone"), false); }), APIError("not_found", 404));
    EXPECT_EQ(platform_->calls, std::vector<std::string>{"upload-status"});
    platform_->calls.clear();
    run(std::string("gone"), true);
    EXPECT_EQ(platform_->calls.at(0), "upload-status");
    EXPECT_EQ(platform_->calls.at(1), "upload-create");
}

TEST_F(UploadWorkerTest, ShapeOfTheStatusIsChecked) {
    makeVideo(mib8 + 1);
    // The video is one byte longer than a part, so two parts are correct. The rows give a smaller
    // part size, then a count of 3, then a count of 1, and each must stop the transfer before a
    // PUT.
    for (const auto& [size, offset] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {5'242'880, 0}, {mib8, 1}, {mib8, -1}}) {
        platform_->partSizeReply = size;
        platform_->partCountOffset = offset;
        allocated_.clear();
        EXPECT_EQ(errorOf([&] { run(); }), APIError("invalid_response")) << size << " " << offset;
        // The id callback comes before the shape check, so the caller knows of the upload even
        // when the transfer then fails. Clearing the vector in each round makes this 1 and not a
        // running total.
        EXPECT_EQ(allocated_.size(), 1u);  // told before the check
    }
    EXPECT_TRUE(transport_->puts.empty());
}

TEST_F(UploadWorkerTest, ResumeSkipsOnlyPartsThatMatchExactly) {
    makeVideo(3 * mib8 + 10);
    // Gives the true checksum of part n. Part 3 is seeded with it, so that only its size is wrong
    // and a match on the checksum alone would be caught.
    const auto sumOf = [&](int n) {
        return UploadPolicy::checksum(std::string_view(content_).substr((n - 1) * mib8, mib8));
    };
    seedUpload({{1, mib8, sumOf(1)},      // reused
                {2, mib8, std::nullopt},  // no checksum: sent again
                {3, mib8 - 1, sumOf(3)},  // other size: sent again
                {4, 10, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}});  // other checksum
    run(std::string("up_1"), false);
    ASSERT_EQ(transport_->puts.size(), 3u);
    EXPECT_EQ(platform_->count("upload-part"), 3);
    // Part 1 is reported without being sent, so four reports go with three PUTs.
    EXPECT_EQ(parts_.size(), 4u);  // skipped parts still count
    EXPECT_EQ(allocated_, std::vector<std::string>{"up_1"});
    EXPECT_EQ(platform_->count("upload-create"), 0);

    // Every part held already: no grant and no PUT, but progress for each.
    transport_->puts.clear();
    platform_->calls.clear();
    parts_.clear();
    progress_.clear();
    // The first run's completion left the upload in state "uploaded". Without this reset the
    // worker would go straight to completion and report no parts.
    platform_->uploads["up_1"].state = "open";
    run(std::string("up_1"), false);
    EXPECT_TRUE(transport_->puts.empty());
    EXPECT_EQ(platform_->calls, (std::vector<std::string>{"upload-status", "upload-complete"}));
    // The total is 25,165,834 bytes. Three full parts are 99.99 percent of it and round down to
    // 99, and the last 10 bytes are capped at 99, hence the value appears twice.
    EXPECT_EQ(progress_, (std::vector<int>{33, 66, 99, 99, 100}));  // held at 99 until verified
}

TEST_F(UploadWorkerTest, GrantMustCarryOurChecksum) {
    makeVideo(100);
    struct Row {
        const char* name;
        std::function<void(JSONValue::Object&)> edit;
    };
    const std::vector<Row> rows = {
        {"missing", [](JSONValue::Object& g) { g["headers"] = JSONValue::Object{}; }},
        {"other case key",
         [](JSONValue::Object& g) {
             // The value stays the correct checksum and only the case of the key differs, so this
             // row shows that the worker looks the header up by its exact lower-case name.
             g["headers"] =
                 JSONValue::Object{{"X-Amz-Checksum-Sha256",
                                    *(*g["headers"].objectPtr()).begin()->second.stringValue()}};
         }},
        {"one character off",
         [](JSONValue::Object& g) {
             std::string sum = *g["headers"].objectPtr()->at("x-amz-checksum-sha256").stringValue();
             // Picks a letter that is certain to differ from the present one, so the checksum is
             // wrong whatever the content was.
             sum[0] = sum[0] == 'A' ? 'B' : 'A';
             g["headers"] = JSONValue::Object{{"x-amz-checksum-sha256", sum}};
         }},
    };
    for (const auto& row : rows) {
        platform_->editGrant = row.edit;
        EXPECT_EQ(errorOf([&] { run(); }), APIError("invalid_response")) << row.name;
    }
    EXPECT_TRUE(transport_->puts.empty());
    // The URL hook was not reached either: the checksum in the grant is checked before the URL.
    EXPECT_TRUE(validated_.empty());
}

TEST_F(UploadWorkerTest, RefusedPartURLSendsNothing) {
    makeVideo(100);
    // The grant itself is correct here, so the refusal comes from the hook alone. It must take
    // effect between the grant and the PUT, or bytes would reach a refused address.
    validateHook_ = [](const URL&) { throw APIError("invalid_response"); };
    EXPECT_EQ(errorOf([&] { run(); }), APIError("invalid_response"));
    EXPECT_TRUE(transport_->puts.empty());
    EXPECT_EQ(platform_->count("upload-complete"), 0);
}

TEST_F(UploadWorkerTest, StorageStatuses) {
    makeVideo(100);
    // The video fits in one part, so each run makes one PUT and uses up one queued status. 204
    // shows that success is not limited to 200.
    transport_->statuses = {204};
    EXPECT_NO_THROW(run());
    for (const int status : {304, 403, 500}) {
        transport_->statuses = {status};
        EXPECT_EQ(errorOf([&] { run(); }), APIError("s3_http_" + std::to_string(status), status));
    }
}

TEST_F(UploadWorkerTest, FileThatChangedUnderneath) {
    // One byte longer than announced: found after the last part, before completion.
    makeVideo(mib8 + 2, mib8 + 1);
    EXPECT_EQ(errorOf([&] { run(); }), APIError("local_video_changed"));
    EXPECT_EQ(transport_->puts.size(), 2u);
    EXPECT_EQ(platform_->count("upload-complete"), 0);

    // One byte shorter: found while reading the last part.
    transport_->puts.clear();
    // The announced size still calls for a second part of one byte, but the file ends after the
    // first. The first PUT has happened by then; the second must not be made.
    makeVideo(mib8, mib8 + 1);
    EXPECT_EQ(errorOf([&] { run(); }), APIError("local_video_changed"));
    EXPECT_EQ(transport_->puts.size(), 1u);
}

TEST_F(UploadWorkerTest, CompletionMustBeVerified) {
    makeVideo(100);
    // Each row spoils one field and leaves the rest correct, so the worker has to check all four:
    // size, checksum, the verified flag and the state.
    const std::vector<std::pair<const char*, std::function<void(JSONValue::Object&)>>> edits = {
        {"one byte short", [](auto& d) { d["videoBytes"] = 99; }},
        {"blank checksum", [](auto& d) { d["checksumSha256"] = "   "; }},
        {"not verified", [](auto& d) { d["verified"] = false; }},
        {"still uploading", [](auto& d) { d["state"] = "uploading"; }},
    };
    for (const auto& [name, edit] : edits) {
        SCOPED_TRACE(name);
        platform_->editCompletion = edit;
        progress_.clear();
        EXPECT_EQ(errorOf([&] { run(); }), APIError("verification_failed"));
        // A rejected completion must not show 100 percent, even though the part itself went
        // through.
        EXPECT_EQ(std::count(progress_.begin(), progress_.end(), 100), 0);
    }
}

TEST_F(UploadWorkerTest, AlreadyUploadedIsCheckedAgainstTheCompositeChecksum) {
    makeVideo(mib8 + 5);
    std::vector<std::string> sums = {
        UploadPolicy::checksum(std::string_view(content_).substr(0, mib8)),
        UploadPolicy::checksum(std::string_view(content_).substr(mib8))};
    // State "uploaded" sends the worker straight to completion. The two part checksums in the
    // status reply are what it can check the completion against without reading the file.
    seedUpload({{1, mib8, sums[0]}, {2, 5, sums[1]}}, "uploaded");
    bool openerUsed = false;
    // Would open the real file if it were called. The flag proves that it is not, so an upload
    // already finished does not need the local video to be opened.
    const auto opener = [&] {
        openerUsed = true;
        return FileDescriptor(::open(video_.c_str(), O_RDONLY | O_CLOEXEC));
    };
    const UploadCompletion done = run(std::string("up_1"), false, opener);
    EXPECT_EQ(done.checksumSha256, *UploadPolicy::compositeChecksum(sums));
    EXPECT_FALSE(openerUsed);
    EXPECT_TRUE(transport_->puts.empty());
    EXPECT_TRUE(parts_.empty());
    EXPECT_EQ(progress_, std::vector<int>{100});
    EXPECT_EQ(platform_->calls, (std::vector<std::string>{"upload-status", "upload-complete"}));

    // A composite of other parts, or a plain checksum, is refused.
    platform_->editCompletion = [](auto& d) {
        // Keeps the "-2" ending for two parts but changes the checksum in front of it, so
        // comparing only the part count would wrongly accept it.
        d["checksumSha256"] = UploadPolicy::checksum("x") + "-2";
    };
    EXPECT_EQ(errorOf([&] { run(std::string("up_1"), false); }), APIError("verification_failed"));
    // The checksum of part 1 is real, but it covers one part and lacks the composite ending.
    platform_->editCompletion = [&](auto& d) { d["checksumSha256"] = sums[0]; };
    EXPECT_EQ(errorOf([&] { run(std::string("up_1"), false); }), APIError("verification_failed"));
}

TEST_F(UploadWorkerTest, RefusedDeviceIsDroppedOnce) {
    makeVideo(100);
    recording_.device = JSONValue::Object{{"model", "x"}};
    // One queued error: the first create is refused, and the second, sent without the device, goes
    // through.
    platform_->createErrors = {{400, "invalid_device"}};
    run();
    ASSERT_EQ(platform_->createBodies.size(), 2u);
    EXPECT_TRUE(platform_->createBodies[0]["device"].has_value());
    EXPECT_FALSE(platform_->createBodies[1]["device"].has_value());

    platform_->createBodies.clear();
    // The second refusal must reach the caller. Two bodies and not three show that the worker does
    // not go on trying.
    platform_->createErrors = {{400, "invalid_device"}, {400, "invalid_device"}};
    EXPECT_EQ(errorOf([&] { run(); }).code, "invalid_device");
    EXPECT_EQ(platform_->createBodies.size(), 2u);

    // Without a device, or with another code, there is no second call.
    platform_->createBodies.clear();
    recording_.device.reset();
    platform_->createErrors = {{400, "invalid_device"}};
    EXPECT_EQ(errorOf([&] { run(); }).code, "invalid_device");
    recording_.device = JSONValue::Object{{"model", "x"}};
    platform_->createErrors = {{500, "invalid_device"}};
    EXPECT_EQ(errorOf([&] { run(); }).code, "invalid_device");
    // One create from each of the two runs above. A retry in either of them would raise this to 3.
    EXPECT_EQ(platform_->createBodies.size(), 2u);
}

TEST_F(UploadWorkerTest, CallbackFailuresEndTheTransfer) {
    makeVideo(mib8 + 1);
    // The id callback runs before the first part is requested, so a caller that cannot save the id
    // stops the transfer before any grant is asked for.
    EXPECT_THROW(worker_.upload(recording_, std::string("tok"), video_, std::nullopt, true, {},
                                [](const std::string&) { throw APIError("disk_full"); }, {}, {}),
                 APIError);
    EXPECT_EQ(platform_->count("upload-part"), 0);
    EXPECT_THROW(worker_.upload(recording_, std::string("tok"), video_, std::nullopt, true, {}, {},
                                [](std::int64_t, int) { throw APIError("disk_full"); }, {}),
                 APIError);
    // The part callback runs after the PUT, so part 1 has gone out. The video has two parts, and
    // the second must not follow.
    EXPECT_EQ(transport_->puts.size(), 1u);
    // The caller's opener is used, and its refusal ends the transfer.
    EXPECT_EQ(errorOf([&] {
                  run(std::nullopt, true,
                      []() -> FileDescriptor { throw APIError("local_video_missing"); });
              }),
              APIError("local_video_missing"));
}

TEST_F(UploadWorkerTest, CancelBetweenPartsStopsEverything) {
    makeVideo(2 * mib8 + 1);
    // The stop is requested while the first PUT is under way. That PUT still succeeds, and the
    // worker has to notice the request before it asks for the next grant. A stop source cannot be
    // reset, so a later run() in the same test would be cancelled too.
    transport_->onPut = [&](std::int64_t n) {
        if (n == 1) stop_.request_stop();
    };
    EXPECT_THROW(run(), CancellationError);
    EXPECT_EQ(transport_->puts.size(), 1u);
    EXPECT_EQ(platform_->count("upload-part"), 1);
    EXPECT_EQ(platform_->count("upload-complete"), 0);
}

// --- Stored session records -------------------------------------------------

// Counts tracks from a table and "merges" by writing given bytes.
class FakeMerger final : public GameAudioMerging {
public:
    std::map<std::string, std::int64_t> tracksByName;  // file name -> audio tracks
    std::string mergedBytes = "merged movie";
    std::int64_t outputTracks = 2;
    std::function<void()> duringMerge;
    int merges = 0;

    std::int64_t audioTrackCount(const std::filesystem::path& movie, std::stop_token) override {
        const auto name = movie.filename().string();
        // The merged output is recognised by its fixed name, which lets a test give it another
        // track count than the input. Names missing from the table count as one track.
        if (name == "recording.merging.mp4") return outputTracks;
        return tracksByName.count(name) ? tracksByName.at(name) : 1;
    }
    void merge(const std::filesystem::path&, const std::filesystem::path&,
               const std::filesystem::path& output, std::stop_token) override {
        ++merges;
        // The stream is a temporary, so the file is written and closed before the hook runs. A
        // cancel from duringMerge therefore finds a finished output that the worker has to remove.
        std::ofstream(output, std::ios::binary) << mergedBytes;
        if (duringMerge) duringMerge();
    }
};

class SessionRecordUploadTest : public UploadWorkerTest {
protected:
    const std::string id_ = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
    std::shared_ptr<SessionStore> store_ = std::make_shared<SessionStore>(sandbox_ / "Sessions");
    std::shared_ptr<FakeMerger> merger_ = std::make_shared<FakeMerger>();
    std::shared_ptr<ManualTimeSource> clock_ =
        std::make_shared<ManualTimeSource>(1'700'000'000'000, 0);
    // The participation id equals the one storeRecording writes into the record. A test that
    // changes either side gets a refusal.
    Enrollment enrollment_{"p-1", std::string("tok"), 0, JSONValue()};

    // Like worker_, but with a store and a clock, so it can load a record by id and write its
    // progress back. The merger may be null.
    UploadWorker workerWith(std::shared_ptr<GameAudioMerging> merger) {
        return UploadWorker(
            std::make_shared<APIClient>(ServerConfig("https://api.example.com"),
                                        ClientInfo{"1.0", 14, "en", "ios"}, platform_),
            store_, transport_, "2.5.0", 17, clock_, std::move(merger), "replaykit_broadcast", {},
            {});
    }
    // A finished recording with a video of `bytes`.
    SessionRecord storeRecording(std::int64_t bytes,
                                 std::optional<GameAudioRecord> audio = std::nullopt) {
        SessionRecord record = SessionRecord::make(id_, "p-1", "Heron", {}, std::nullopt, 1, 0,
                                                   "ctx-1", "ios", "replaykit_broadcast");
        record.state = "completed";
        record.videoBytes = bytes;
        record.gameAudio = std::move(audio);
        store_->create(record);
        content_ = bytesOf(bytes);
        std::ofstream(store_->videoPath(id_), std::ios::binary) << content_;
        return record;
    }
    static GameAudioRecord pending() {
        GameAudioRecord audio;
        audio.status = "pending_merge";
        return audio;
    }
    // Sends the stored record by its id. The worker writes the state to the store as it goes, so a
    // test can look at the record after a failure as well as at the one returned.
    SessionRecord send(UploadWorker& worker,
                       std::optional<RecordingBinding> binding = std::nullopt) {
        return worker.upload(
            id_, enrollment_, binding, std::nullopt, true,
            [this](int percent) { progress_.push_back(percent); }, stop_.get_token());
    }
};

TEST_F(SessionRecordUploadTest, UploadedRecordIsMarkedAndItsMediaReleased) {
    storeRecording(mib8 + 100);
    // The record has no gameAudio, yet this file lies beside the video. It must be gone after the
    // upload all the same.
    std::ofstream(store_->gameAudioPath(id_)) << "stale game sound";
    UploadWorker worker = workerWith(nullptr);
    std::vector<std::optional<std::string>> statesDuringParts;
    transport_->onPut = [&](std::int64_t) {
        // Reads the store in the middle of a PUT, which shows that "uploading" is saved before the
        // first part leaves and not merely at the end.
        statesDuringParts.push_back(store_->load(id_)->uploadState);
    };
    const SessionRecord done = send(worker);
    EXPECT_EQ(statesDuringParts,
              (std::vector<std::optional<std::string>>{"uploading", "uploading"}));
    EXPECT_EQ(done.uploadId, "up_1");
    EXPECT_EQ(done.uploadState, "uploaded");
    EXPECT_EQ(done.uploadProgress, 100);
    EXPECT_EQ(done.uploadedParts, 2);
    EXPECT_EQ(done.uploadedAtUnixMs, 1'700'000'000'000);
    EXPECT_EQ(done.acceptedActiveMs, 1234);
    EXPECT_TRUE(done.remoteChecksumSha256.has_value());
    EXPECT_EQ(done.localVideoDeleted, true);
    // The size is kept after the video has been deleted, so the record can still tell how large
    // the file was.
    EXPECT_EQ(done.localVideoBytes, mib8 + 100);
    EXPECT_FALSE(std::filesystem::exists(store_->videoPath(id_)));
    EXPECT_FALSE(std::filesystem::exists(store_->gameAudioPath(id_)));
    EXPECT_EQ(progress_.back(), 100);
    const JSONValue metadata = *platform_->createBodies.at(0)["metadata"];
    EXPECT_EQ(metadata["captureScope"]->stringValue(), "replaykit_broadcast");
    EXPECT_EQ(metadata["state"]->stringValue(), "completed");
}

TEST_F(SessionRecordUploadTest, RecordsThatMayNotBeSentTouchNothing) {
    UploadWorker worker = workerWith(nullptr);
    EXPECT_EQ(errorOf([&] { send(worker); }), APIError("not_found"));
    storeRecording(100);
    // Another participant, an empty id and one of spaces are all refused, although the record
    // itself could be sent.
    for (const std::string participation : {"p-2", "", "  "}) {
        enrollment_.participationId = participation;
        EXPECT_EQ(errorOf([&] { send(worker); }), APIError("invalid_request")) << participation;
    }
    // Put back so that the next refusal comes from the record's state and not from the
    // participant.
    enrollment_.participationId = "p-1";
    store_->update(id_, [](SessionRecord& r) { r.state = "recording"; });
    EXPECT_EQ(errorOf([&] { send(worker); }), APIError("invalid_request"));
    store_->update(id_, [](SessionRecord& r) { r.state = "completed"; });
    EXPECT_EQ(errorOf([&] {
                  // The record was made with "ctx-1". A binding without a context counts as a
                  // change just as one with "ctx-2" does.
                  send(worker, RecordingBinding{"p-1", std::nullopt, false});
              }),
              APIError("recording_context_changed"));
    EXPECT_EQ(errorOf([&] {
                  send(worker, RecordingBinding{"p-1", "ctx-2", false});
              }),
              APIError("recording_context_changed"));
    EXPECT_TRUE(platform_->calls.empty());
    EXPECT_EQ(test::Sandbox::read(store_->videoPath(id_)), content_);
    // A worker without a store (the desktop's) has no records at all.
    EXPECT_EQ(
        errorOf([&] { worker_.upload(id_, enrollment_, std::nullopt, std::nullopt, true, {}); }),
        APIError("not_found"));
}

TEST_F(SessionRecordUploadTest, GameAudioDecisionsBeforeTheUpload) {
    struct Row {
        const char* name;
        bool withMerger;
        bool gameFile;
        std::optional<std::string> uploadId;
        std::int64_t videoTracks;
        std::int64_t outputTracks;
        std::string status;
        std::optional<std::string> reason;
        bool merged;  // the merged file replaced the video
    };
    const std::vector<Row> rows = {
        {"merged", true, true, std::nullopt, 1, 2, "captured_separate", std::nullopt, true},
        {"no merger", false, true, std::nullopt, 1, 2, "unavailable", "merge_failed", false},
        {"upload already started", true, true, "up_1", 1, 2, "unavailable", "merge_failed", false},
        {"already two tracks", true, true, std::nullopt, 2, 2, "captured_separate", std::nullopt,
         false},
        {"no microphone track", true, true, std::nullopt, 0, 2, "unavailable",
         "no_microphone_track", false},
        {"no game file", true, false, std::nullopt, 0, 2, "unavailable", "merge_failed", false},
        {"output with three tracks", true, true, std::nullopt, 1, 3, "unavailable", "merge_failed",
         false},
    };
    for (const auto& row : rows) {
        // Also runs for the first row, when nothing is stored yet, so removing an unknown record
        // has to be harmless.
        store_->remove(id_);
        storeRecording(5000, pending());
        if (row.uploadId) store_->update(id_, [&](SessionRecord& r) { r.uploadId = row.uploadId; });
        if (row.gameFile) std::ofstream(store_->gameAudioPath(id_)) << "game sound";
        merger_->tracksByName = {{"recording.mp4", row.videoTracks}};
        merger_->outputTracks = row.outputTracks;
        transport_->puts.clear();
        UploadWorker worker = workerWith(row.withMerger ? merger_ : nullptr);
        const SessionRecord done = send(worker);
        ASSERT_TRUE(done.gameAudio.has_value()) << row.name;
        EXPECT_EQ(done.gameAudio->status, row.status) << row.name;
        EXPECT_EQ(done.gameAudio->reason, row.reason) << row.name;
        // The time is set by status and not by whether a merge took place: the row with two tracks
        // from the start has one too.
        EXPECT_EQ(done.gameAudio->mergedAtUnixMs.has_value(), row.status == "captured_separate")
            << row.name;
        ASSERT_EQ(transport_->puts.size(), 1u) << row.name;
        // The checksum tells which file was sent. After a merge the record's size has to follow
        // it, from 5000 bytes to the 12 of "merged movie".
        const std::string sent = row.merged ? merger_->mergedBytes : content_;
        EXPECT_EQ(transport_->puts[0].checksum, UploadPolicy::checksum(sent)) << row.name;
        EXPECT_EQ(done.videoBytes, static_cast<std::int64_t>(sent.size())) << row.name;
        // The working file must be gone in each case, whether it replaced the video, was rejected
        // or was never made.
        EXPECT_FALSE(std::filesystem::exists(store_->directory(id_) / "recording.merging.mp4"))
            << row.name;
        EXPECT_FALSE(std::filesystem::exists(store_->gameAudioPath(id_))) << row.name;
        // Makes the next row start from an empty platform. Otherwise the row that carries "up_1"
        // would meet the first row's finished upload, where no PUT is due, instead of an unknown
        // id that leads to a new one.
        platform_->uploads.clear();
    }
}

TEST_F(SessionRecordUploadTest, CancelledMergeLeavesEverythingAsItWas) {
    storeRecording(5000, pending());
    std::ofstream(store_->gameAudioPath(id_)) << "game sound";
    // The stop comes after the output is written but before it is put in place, the moment at
    // which the most is left to undo.
    merger_->duringMerge = [&] { stop_.request_stop(); };
    UploadWorker worker = workerWith(merger_);
    EXPECT_THROW(send(worker), CancellationError);
    const SessionRecord left = *store_->load(id_);
    // Still pending, and the game sound is kept, so a later attempt finds all it needs to merge.
    // Marking it unavailable here would lose the sound because of a mere cancel.
    EXPECT_EQ(left.gameAudio->status, "pending_merge");
    EXPECT_TRUE(std::filesystem::exists(store_->gameAudioPath(id_)));
    EXPECT_FALSE(std::filesystem::exists(store_->directory(id_) / "recording.merging.mp4"));
    EXPECT_EQ(test::Sandbox::read(store_->videoPath(id_)), content_);
    EXPECT_TRUE(platform_->calls.empty());
}

TEST_F(SessionRecordUploadTest, FailedTransferKeepsTheVideoAndTheUploadId) {
    storeRecording(mib8 + 100);
    // Part 1 is stored and part 2 is refused, which leaves the upload half done on both sides.
    transport_->statuses = {200, 500};
    UploadWorker worker = workerWith(nullptr);
    EXPECT_EQ(errorOf([&] { send(worker); }), APIError("s3_http_500", 500));
    const SessionRecord left = *store_->load(id_);
    EXPECT_EQ(left.uploadId, "up_1");
    // A failure does not reset the state. The id and the count of one part stay in the record, and
    // the resume below depends on that id.
    EXPECT_EQ(left.uploadState, "uploading");
    EXPECT_EQ(left.uploadedParts, 1);
    EXPECT_EQ(test::Sandbox::read(store_->videoPath(id_)), content_);

    // Resumed from the stored id: only the second part goes out.
    transport_->puts.clear();
    const SessionRecord done = send(worker);
    // The queued statuses are used up, so this PUT gets 200. Part 1 matches what the platform
    // holds and is skipped.
    EXPECT_EQ(transport_->puts.size(), 1u);
    EXPECT_EQ(done.uploadState, "uploaded");
}

}  // namespace
}  // namespace tolvane
