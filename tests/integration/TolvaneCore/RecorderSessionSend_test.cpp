// The recorder session's send pipeline against the loopback platform: clips
// uploaded through the real worker and storage, retries waited through the
// injected sleeper, the submit and its receipt.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HostKit/Net/HttpSession.hpp"
#include "TolvaneCore/Api/APIClient.hpp"
#include "TolvaneCore/Api/UploadPolicy.hpp"
#include "TolvaneCore/Base/SystemTimeSource.hpp"
#include "TolvaneCore/Json/JSONValue.hpp"
#include "TolvaneCore/Session/RecorderSession.hpp"
#include "TolvaneCore/Transfer/URLSessionPartTransport.hpp"
#include "TolvaneCore/Upload/UploadWorker.hpp"
#include "tests/support/LocalPlatformProcess.hpp"
#include "tests/support/RecordingDelegate.hpp"
#include "tests/support/SameBytes.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

// Serves twice: as the id of the first clip in the tests below, and as the install id the fixture
// hands to the session.
const std::string clipId = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
// Together with "p-demo" this forms the binding the tests send under, and the key
// "p-demo/ctx-p-demo-1" under which Clips files a send stop.
const std::string context = "ctx-p-demo-1";

struct Clip final : UploadableRecording {
    std::string clip;
    std::int64_t bytes = 0;
    std::int64_t activeMs = 0;
    std::string id() const override { return clip; }
    std::optional<std::string> participationId() const override { return "p-demo"; }
    std::optional<std::int64_t> videoBytes() const override { return bytes; }
    std::optional<std::string> recordingContextId() const override { return context; }
    std::optional<JSONValue> audioManifest() const override { return std::nullopt; }
    // Of the overrides here, only this one exposes activeMs, so the accepted active time a test
    // reads back, such as 400'000 + 300'000 = 700'000, has to travel through activeDurationMs. The
    // two unnamed arguments do not affect the result.
    JSONValue::Object uploadMetadata(const std::string& appVersion, std::int64_t,
                                     const std::string& scope,
                                     const std::set<std::string>&) const override {
        return {
            {"appVersion", appVersion}, {"captureScope", scope}, {"activeDurationMs", activeMs}};
    }
};

// The desktop's bookkeeping in memory: exact bindings, resumes after a receipt.
class Clips final : public RecorderClipStore {
public:
    bool requiresExactBinding() const override { return true; }
    bool resumesAfterReceipt() const override { return true; }
    // Filters by participation and completion only. A clip of another recording context is still
    // returned, which leaves it to the session to skip it and count it in SendOutcome::skipped.
    std::vector<RecorderClip> pendingClips(const std::string& participationId) override {
        // Each method takes the lock, because sends may run on a thread of their own. The tests
        // read and change the containers directly without it, so they must do that only while no
        // send is running.
        std::lock_guard lock(mutex);
        std::vector<RecorderClip> list;
        for (const auto& clip : clips) {
            // An optional without a value compares unequal to any string, so a recording with no
            // participation is left out as well. The mere presence of a completion hides a clip;
            // what the completion says is not looked at.
            if (clip.recording->participationId() != participationId ||
                completions.count(clip.recording->id())) {
                continue;
            }
            // The upload id goes into the copy, never into the stored clip. The uploadIds map
            // therefore stays the single source, and a test that clears the map really makes the
            // clip lose its id.
            RecorderClip copy = clip;
            if (const auto id = uploadIds.find(clip.recording->id()); id != uploadIds.end())
                copy.uploadId = id->second;
            list.push_back(copy);
        }
        return list;
    }
    // A later allocation for the same clip replaces the earlier id, so the next pendingClips call
    // offers the clip with the newest upload.
    void clipUploadAllocated(const std::string& id, const std::string& uploadId) override {
        std::lock_guard lock(mutex);
        uploadIds[id] = uploadId;
    }
    // From here on pendingClips no longer returns the clip. A send that fails before this call
    // leaves the clip pending, with any upload id already allocated, and that is what lets the
    // next send resume it.
    void clipUploaded(const std::string& id, const UploadCompletion& completion) override {
        std::lock_guard lock(mutex);
        completions[id] = completion;
    }
    std::optional<std::string> sendStopCode(
        const std::string& participationId,
        const std::optional<std::string>& recordingContextId) override {
        std::lock_guard lock(mutex);
        // Participation and context are joined with a slash. A missing context becomes the empty
        // string, so it shares the key "p-demo/" with an empty context.
        const auto stop = stops.find(participationId + "/" + recordingContextId.value_or(""));
        return stop == stops.end() ? std::nullopt : std::optional(stop->second);
    }
    // A code stores or replaces the stop for this participation and context; nullopt lifts it.
    // Erasing a key that is not there does nothing, so lifting twice is harmless.
    void setSendStop(const std::string& participationId,
                     const std::optional<std::string>& recordingContextId,
                     const std::optional<std::string>& code) override {
        std::lock_guard lock(mutex);
        const std::string key = participationId + "/" + recordingContextId.value_or("");
        if (code) {
            stops[key] = *code;
        } else {
            stops.erase(key);
        }
    }

    std::mutex mutex;
    std::vector<RecorderClip> clips;
    std::map<std::string, std::string> uploadIds;
    std::map<std::string, UploadCompletion> completions;
    std::map<std::string, std::string> stops;
};

// GoogleTest builds a new fixture for each test, so each test gets its own platform process,
// sandbox, clip store and session. Upload ids therefore start afresh, which is why the tests can
// name "up_1" outright. Members are built in declaration order and destroyed in reverse: the
// server must come before the client and the policy that ask for its port, and the session,
// declared last, goes away before the things it uses.
class SendPipeline : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the redeem so that the delegate is already in place when the session's state
        // first changes.
        session_->setDelegate(delegate_);
        session_->redeem("K7M2QX");
        // The key comes from the view that redeem has just stored. Without the redeem there would
        // be no view to dereference here.
        session_->confirmConsent(session_->state().view->consentContextKey(),
                                 {"record_screen", "record_microphone"});
        session_->confirmInstalled(false);
        // Drops the setup traffic, so the request counts in a test start from zero.
        server_->clearRequests();
    }

    // A clip of a little over one part, with enough active time for the minimum.
    std::string addClip(const std::string& id, std::int64_t bytes = UploadPolicy::partSize + 1000,
                        std::int64_t activeMs = 700'000) {
        std::string content(static_cast<std::size_t>(bytes), '\0');
        // Fills the file with a pattern that repeats only every 251 bytes. With a 36-character id
        // the bytes run 36, 167, then 298 % 251 = 47. Since 251 is prime and 131 is no multiple of
        // it, data shifted by any distance that is not a multiple of 251 fails the comparison with
        // the stored object.
        for (std::size_t i = 0; i < content.size(); ++i)
            content[i] = static_cast<char>((i * 131 + id.size()) % 251);
        // Each id gets its own directory, so several clips can share the file name recording.mp4
        // without overwriting each other.
        const auto path = sandbox_.write(id + "/recording.mp4", content);
        auto recording = std::make_shared<Clip>();
        recording->clip = id;
        // Must equal the size of the file just written, as this is the size the recording reports
        // through videoBytes.
        recording->bytes = bytes;
        recording->activeMs = activeMs;
        // The upload id starts empty. pendingClips fills it in once clipUploadAllocated has
        // recorded one.
        clips_->clips.push_back(
            RecorderClip{recording, *URL::parse("file://" + path.string()), std::nullopt, {}});
        // Handed back so that a test can compare it with what the platform stored.
        return content;
    }

    std::vector<std::string> storagePaths() const {
        std::vector<std::string> paths;
        for (const auto& request : server_->requests()) {
            // rfind with position 0 can match only at the start, so this is a prefix test. The
            // list keeps the server's order and its repeats, so a part that was sent twice would
            // show up twice.
            if (request.path.rfind("/storage/", 0) == 0) paths.push_back(request.path);
        }
        return paths;
    }

    // A member of the instance, not of the suite: faults, holds and stored objects cannot leak
    // from one test into the next.
    std::unique_ptr<test::LocalPlatformProcess> server_ =
        std::make_unique<test::LocalPlatformProcess>();
    test::Sandbox sandbox_;
    std::shared_ptr<const TimeSource> time_ = std::make_shared<SystemTimeSource>();
    std::shared_ptr<const APIClient> api_ =
        std::make_shared<APIClient>(ServerConfig::localPlatform("127.0.0.1", server_->port()),
                                    ClientInfo{"3.1.0", 14, "en", "macos"});
    // Repeats the version and number given in ClientInfo above, so the client and the worker
    // describe the same app. The last argument is a callback that does nothing.
    std::shared_ptr<UploadWorker> worker_ = std::make_shared<UploadWorker>(
        api_, nullptr, std::make_shared<URLSessionPartTransport>(), "3.1.0", 14, time_, nullptr,
        "window", std::set<std::string>{"user_stop"},
        [](const URL&, const std::map<std::string, std::string>&) {});
    std::shared_ptr<Clips> clips_ = std::make_shared<Clips>();
    std::shared_ptr<FakeSleeper> sleeper_ = std::make_shared<FakeSleeper>();
    // The retry waits asked of the sleeper, in whole seconds.
    std::vector<std::int64_t> sleeps() const {
        std::vector<std::int64_t> seconds;
        // The cast truncates towards zero, so a wait of 45.9 seconds would read as 45.
        for (const auto wait : sleeper_->sleeps())
            seconds.push_back(std::chrono::duration_cast<std::chrono::seconds>(wait).count());
        return seconds;
    }
    std::shared_ptr<test::RecordingDelegate> delegate_ =
        std::make_shared<test::RecordingDelegate>();
    // The session shares clips_, sleeper_ and worker_ with the fixture, so the tests see the very
    // store and sleeper it works on. The policy needs the actual port of this test's server.
    std::unique_ptr<RecorderSession> session_ =
        std::make_unique<RecorderSession>(RecorderSession::Parts{
            .api = api_,
            .worker = worker_,
            .policy = UrlPolicy{"127.0.0.1", {}, server_->port(), "127.0.0.1"},
            .installId = clipId,
            .language = "en",
            .clips = clips_,
            .time = time_,
            .sleeper = sleeper_,
        });
};

// The normal path with two clips of different shape: the first is 1000 bytes over one part and so
// needs two parts, the second fits in one. Neither clip reaches the minimum of 600'000 ms alone,
// so the receipt also shows that their active times are added up.
TEST_F(SendPipeline, UploadsEveryClipSubmitsAndReturnsTheReceipt) {
    const std::string first = addClip(clipId, UploadPolicy::partSize + 1000, 400'000);
    const std::string second = addClip("0b5d7c1e-2f3a-4b5c-8d9e-0f1a2b3c4d5e", 5000, 300'000);
    const SendOutcome outcome = session_->send(RecordingBinding{"p-demo", context, false});
    EXPECT_EQ(outcome.uploaded, 2);
    EXPECT_EQ(outcome.skipped, 0);
    EXPECT_TRUE(outcome.minimumReached);
    ASSERT_TRUE(outcome.receipt.has_value());
    EXPECT_FALSE(outcome.receipt->receiptId.empty());
    EXPECT_EQ(outcome.acceptedActiveMs, 700'000);
    EXPECT_EQ(outcome.minimumActiveMs, 600'000);
    // No wait was asked for, so the result did not depend on a retry.
    EXPECT_TRUE(sleeps().empty());

    // Ids are handed out in the order the uploads are created, so the clip added first holds
    // "up_1" and the second "up_2".
    EXPECT_EQ(clips_->uploadIds.at(clipId), "up_1");
    EXPECT_TRUE(clips_->completions.at(clipId).verified);
    EXPECT_TRUE(test::sameBytes(server_->storedObject("up_1"), first));
    EXPECT_TRUE(test::sameBytes(server_->storedObject("up_2"), second));
    EXPECT_EQ(server_->requestsTo("/api/app/v1/submit").size(), 1u);
    // A finished send must clear both its progress and the operation slot, or the next exclusive
    // call would be refused.
    EXPECT_FALSE(session_->state().upload.has_value());
    EXPECT_FALSE(session_->state().operation.has_value());
    // The sending screen saw each clip's percent climb to 100.
    const auto uploads = delegate_->uploads();
    // Fatal on purpose, because back() on an empty vector is undefined.
    ASSERT_FALSE(uploads.empty());
    EXPECT_EQ(uploads.back().percent, 100);
    // Within one clip the percent never went back.
    for (std::size_t i = 1; i < uploads.size(); ++i) {
        const auto& before = uploads[i - 1];
        const auto& now = uploads[i];
        // Only neighbouring reports of the same clip are compared, since the percent starts over
        // when the next clip begins.
        if (before.clipId == now.clipId) {
            EXPECT_GE(now.percent, before.percent) << i;
        }
    }
}

TEST_F(SendPipeline, TransientFailuresWaitThroughTheSleeperAndHonourRetryAfter) {
    const std::string content = addClip(clipId);
    // The platform's 429 with Retry-After 45 on the first grant, then a
    // storage 500 on the first PUT.
    server_->addFault(
        R"({"path":"/api/app/v1/upload-part","status":429,"headers":{"Retry-After":"45"},
                          "body":{"success":false,"code":"rate_limited"}})");
    // The path names part 1 of the upload "up_1", which is the first PUT of this send.
    server_->addFault(
        R"({"path":"/storage/up_1/1","method":"PUT","status":500,"body":"<Error/>","contentType":"application/xml"})");
    const SendOutcome outcome = session_->send(RecordingBinding{"p-demo", context, false});
    EXPECT_EQ(outcome.uploaded, 1);
    EXPECT_TRUE(outcome.receipt.has_value());
    // The first wait is the server's 45 seconds instead of the usual 10. The storage error names
    // no delay and gets 30, the second step of the 10, 30, 60 series. The count thus runs on
    // across different kinds of failure and does not restart after the successful grant.
    EXPECT_EQ(sleeps(), (std::vector<std::int64_t>{45, 30}));
    EXPECT_TRUE(test::sameBytes(server_->storedObject("up_1"), content));
    // Resumed, never recreated; the banner counted the retries.
    EXPECT_EQ(server_->requestsTo("/api/app/v1/upload-create").size(), 1u);
    // Collects the attempt number of each progress report that carries a retry. The exact match
    // with 1, 2 also demands that each retry is reported once.
    std::vector<int> attempts;
    for (const auto& upload : delegate_->uploads()) {
        if (upload.retry) attempts.push_back(upload.retry->attempt);
    }
    EXPECT_EQ(attempts, (std::vector<int>{1, 2}));
}

// Two full parts and 7 bytes make three parts, so the refused part 2 has one part before it and
// one after it. That lets the second send show both that it keeps part 1 and that it goes on to
// part 3.
TEST_F(SendPipeline, RefusedChecksumEndsTheSendAndTheNextSendResumes) {
    const std::string content = addClip(clipId, 2 * UploadPolicy::partSize + 7);
    server_->corruptPart("up_1", 2);
    try {
        session_->send(RecordingBinding{"p-demo", context, false});
        // Reached only if send returns normally. The failure is not fatal, so the checks after the
        // catch still run and give more detail.
        ADD_FAILURE() << "the refused part was taken as sent";
    } catch (const APIError& error) {
        EXPECT_EQ(error, APIError("s3_http_400", 400));
    }
    EXPECT_TRUE(sleeps().empty());  // a refused digest is not retried automatically
    // With no completion stored the clip stays pending, and its recorded upload id survives for
    // the next send.
    EXPECT_TRUE(clips_->completions.empty());
    EXPECT_EQ(server_->requestsTo("/api/app/v1/submit").size(), 0u);

    // Needed for the path check below: without it the list would also hold the PUTs of the first
    // send.
    server_->clearRequests();
    const SendOutcome outcome = session_->send(RecordingBinding{"p-demo", context, false});
    EXPECT_EQ(outcome.uploaded, 1);
    // Part 1 is missing from the list because the platform already holds it. Part 2 goes again and
    // part 3 follows.
    EXPECT_EQ(storagePaths(), (std::vector<std::string>{"/storage/up_1/2", "/storage/up_1/3"}));
    EXPECT_TRUE(test::sameBytes(server_->storedObject("up_1"), content));
}

// The faked answer says verified, yet it reports 4999 bytes for a clip of 5000 and a checksum of
// "x-1". The client must therefore compare the answer with what it sent and not rely on the flag.
TEST_F(SendPipeline, FailedVerificationIsRetriedThenReportedAndTheClipKept) {
    addClip(clipId, 5000);
    server_->addFault(R"({"path":"/api/app/v1/upload-complete","status":200,"times":4,
        "body":{"success":true,"state":"uploaded","verified":true,"videoBytes":4999,"checksumSha256":"x-1"}})");
    try {
        session_->send(RecordingBinding{"p-demo", context, false});
        ADD_FAILURE() << "an unverified upload was accepted";
    } catch (const APIError& error) {
        EXPECT_EQ(error.code, "verification_failed");
    }
    // Four bad answers are used up by one first try and three retries, with 10, 30 and 60 seconds
    // between them. The fourth failure is thrown to the caller.
    EXPECT_EQ(sleeps(), (std::vector<std::int64_t>{10, 30, 60}));
    EXPECT_TRUE(clips_->completions.empty());
    // Nothing may be dropped on a failed verification: the store still offers the clip and the
    // file is still on disk, so a later send can try again.
    EXPECT_EQ(clips_->pendingClips("p-demo").size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(sandbox_ / (clipId + "/recording.mp4")));
    EXPECT_EQ(server_->requestsTo("/api/app/v1/submit").size(), 0u);
}

// 599'999 ms is one millisecond short of the 600'000 minimum, which pins the boundary. The clip is
// still uploaded and its time counted; only the submit is held back, so a later clip can complete
// the amount.
TEST_F(SendPipeline, BelowTheMinimumNothingIsSubmitted) {
    addClip(clipId, 5000, 599'999);
    const SendOutcome outcome = session_->send(RecordingBinding{"p-demo", context, false});
    EXPECT_EQ(outcome.uploaded, 1);
    EXPECT_FALSE(outcome.minimumReached);
    EXPECT_FALSE(outcome.receipt.has_value());
    EXPECT_EQ(outcome.acceptedActiveMs, 599'999);
    EXPECT_EQ(server_->requestsTo("/api/app/v1/submit").size(), 0u);
}

TEST_F(SendPipeline, RetriesStopAfterThreeWaitsCappedAtFiveMinutes) {
    addClip(clipId, 5000);
    // The fault answers four times, enough for the first try and each of the three retries. Were a
    // fifth request made, it would get the normal answer and the send would not throw.
    server_->addFault(R"({"path":"/api/app/v1/upload-create","status":503,"times":4,
        "headers":{"Retry-After":"1000"},"body":{"success":false,"code":"unavailable"}})");
    try {
        session_->send(RecordingBinding{"p-demo", context, false});
        ADD_FAILURE() << "a fourth failure was retried";
    } catch (const APIError& error) {
        EXPECT_EQ(error.code, "unavailable");
        EXPECT_EQ(error.httpStatus, 503);
    }
    // The 1000 seconds the server asks for are cut to 300 each time, and the request count of four
    // is the first try plus one after each wait.
    EXPECT_EQ(sleeps(), (std::vector<std::int64_t>{300, 300, 300}));
    EXPECT_EQ(server_->requestsTo("/api/app/v1/upload-create").size(), 4u);
    // A send that gives up must clear its progress too, or the sending screen would keep showing
    // it.
    EXPECT_FALSE(session_->state().upload.has_value());
}

TEST_F(SendPipeline, ClosedScopeStopsLaterSends) {
    addClip(clipId, 5000);
    // Answers once only. The second send below would meet a willing platform, so its refusal can
    // come only from what the first send left behind.
    server_->addFault(R"({"path":"/api/app/v1/upload-create","status":409,
        "body":{"success":false,"code":"session_recording_done"}})");
    try {
        session_->send(RecordingBinding{"p-demo", context, false});
        ADD_FAILURE() << "a closed scope was taken as delivered";
    } catch (const APIError& error) {
        EXPECT_EQ(error.code, "session_recording_done");
    }
    EXPECT_EQ(session_->state().closure, "session_recording_done");
    // The stop is also written to the clip store under participation and context, not just kept in
    // the session's state.
    EXPECT_EQ(clips_->stops.at("p-demo/" + context), "session_recording_done");
    server_->clearRequests();
    try {
        session_->send(RecordingBinding{"p-demo", context, false});
        ADD_FAILURE() << "the send stop was ignored";
    } catch (const APIError& error) {
        // The remembered stop yields the same code and status as the server's own refusal, so
        // callers handle both alike. The empty request list below shows that no upload was
        // attempted.
        EXPECT_EQ(error, APIError("session_recording_done", 409));
    }
    EXPECT_TRUE(server_->requestsTo("/api/app/v1/upload-create").empty());
}

// The platform's own upload list names an onboarding's recording as an onboarding's, and a closed
// participation refuses a new upload with its own code, not a generic failure.
TEST_F(SendPipeline, UploadsAreListedByKindAndAClosedParticipationRefusesWithItsCode) {
    // Changes the participation on the platform behind the session's back. ASSERT_EQ needs a
    // function returning void, which this lambda is; on failure it leaves only the lambda, and the
    // test goes on.
    const auto control = [this](const std::string& body) {
        HttpRequest request;
        request.method = "POST";
        request.url = server_->baseURL() + "/_control/session/participation";
        request.body = body;
        request.headers = {{"Content-Type", "application/json"}};
        request.totalTimeout = std::chrono::seconds(10);
        const HttpResponse response = HttpSession::make()->perform(request);
        ASSERT_EQ(response.status, 200) << response.body;
    };
    // Walks participations, "p-demo", view and uploads in the server's own state. Each of these
    // members must exist, because they are dereferenced unchecked; only kind is read as optional.
    const auto uploadKinds = [this] {
        std::vector<std::string> kinds;
        const JSONValue state = JSONValue::parse(server_->state("session"));
        const auto view = (*(*(*state["participations"])["p-demo"])["view"]);
        for (const auto& upload : *(*view["uploads"]).arrayPtr()) {
            kinds.push_back(JSONValue::optString(upload["kind"]));
        }
        return kinds;
    };
    // The view has to become an onboarding before the send, whose binding carries true as its
    // third value to match.
    control(R"({"participationId":"p-demo","view":{"kind":"onboarding",
        "onboarding":{"required":true,"completed":false,"status":"pending"}}})");
    addClip(clipId, 5000);
    session_->send(RecordingBinding{"p-demo", context, true});
    EXPECT_EQ(uploadKinds(), std::vector<std::string>{"onboarding"});

    // Leaves the new clip as the only one in the store, so the refusal below concerns a fresh
    // upload and not one already made.
    clips_->clips.clear();
    addClip("1c6e8d2f-3a4b-4c5d-9e0f-1a2b3c4d5e6f", 5000);
    control(R"({"participationId":"p-demo","closed":true})");
    try {
        session_->send(RecordingBinding{"p-demo", context, false});
        ADD_FAILURE() << "a closed participation took the recording";
    } catch (const APIError& error) {
        EXPECT_EQ(error.code, "participation_closed");
        EXPECT_EQ(error.httpStatus, 410);
    }
}

// The clip is 10 bytes over one part, so its upload has two parts. The first send completes it;
// the second has to find it again through the platform's list.
TEST_F(SendPipeline, ServerEntryIsAdoptedWhenTheClipLostItsUploadId) {
    addClip(clipId, UploadPolicy::partSize + 10);
    ASSERT_TRUE(session_->send(RecordingBinding{"p-demo", context, false}).receipt.has_value());
    // The clip store lost its bookkeeping; the platform lists the upload.
    clips_->uploadIds.clear();
    // Both maps must go: without a completion pendingClips offers the clip again, and without an
    // upload id the worker cannot ask for it directly.
    clips_->completions.clear();
    server_->clearRequests();

    const SendOutcome outcome = session_->send(RecordingBinding{"p-demo", context, false});
    EXPECT_EQ(outcome.uploaded, 1);
    EXPECT_TRUE(outcome.receipt.has_value());
    EXPECT_EQ(clips_->uploadIds.at(clipId), "up_1");
    // Already whole on the platform: checked against its composite checksum, nothing sent again.
    EXPECT_TRUE(storagePaths().empty());
    EXPECT_TRUE(server_->requestsTo("/api/app/v1/upload-create").empty());
    EXPECT_TRUE(server_->requestsTo("/api/app/v1/upload-part").empty());
    EXPECT_EQ(server_->requestsTo("/api/app/v1/upload-complete").size(), 1u);
    // The outcome still has a receipt although nothing is submitted again: the one from the first
    // send stands.
    EXPECT_TRUE(server_->requestsTo("/api/app/v1/submit").empty());
    // A SHA-256 in base64 is 44 characters long, and a composite checksum appends the number of
    // parts. What follows position 44 is thus "-2" for two parts; substr would throw if the text
    // were shorter than 44.
    EXPECT_EQ(clips_->completions.at(clipId).checksumSha256->substr(44), "-2");
}

TEST_F(SendPipeline, AfterTheSubmitAMissingUploadIsPassedOver) {
    addClip(clipId, 5000);
    ASSERT_TRUE(session_->send(RecordingBinding{"p-demo", context, false}).receipt.has_value());
    // A clip whose upload the platform no longer knows, and none it lists.
    addClip("0b5d7c1e-2f3a-4b5c-8d9e-0f1a2b3c4d5e", 5000);
    // An id the platform never issued. It makes the send ask for the status of an upload instead
    // of creating one, as the single upload-status request shows.
    clips_->uploadIds["0b5d7c1e-2f3a-4b5c-8d9e-0f1a2b3c4d5e"] = "up_gone";
    server_->clearRequests();
    const SendOutcome outcome = session_->send(RecordingBinding{"p-demo", context, false});
    EXPECT_EQ(outcome.uploaded, 0);
    // A clip passed over this way counts neither as uploaded nor as skipped. The minimum is still
    // reached, on the time of the first clip.
    EXPECT_EQ(outcome.skipped, 0);
    EXPECT_TRUE(outcome.minimumReached);
    EXPECT_TRUE(sleeps().empty());
    EXPECT_EQ(server_->requestsTo("/api/app/v1/upload-status").size(), 1u);
    EXPECT_TRUE(server_->requestsTo("/api/app/v1/upload-create").empty());
    EXPECT_TRUE(server_->requestsTo("/api/app/v1/submit").empty());
}

TEST_F(SendPipeline, SecondSendWhileOneRunsIsRefusedAtOnce) {
    addClip(clipId, 5000);
    // Stops the first send at a known point, so the overlap does not depend on timing.
    const std::int64_t hold = server_->hold("/api/app/v1/upload-create");
    std::optional<SendOutcome> first;
    std::thread sender([&] { first = session_->send(RecordingBinding{"p-demo", context, false}); });
    const bool waiting = server_->waitUntilHeld(hold);
    // Not an ASSERT: returning from here would destroy a thread that is still joinable, which ends
    // the whole process.
    EXPECT_TRUE(waiting) << "the first send never reached upload-create";
    try {
        session_->send(RecordingBinding{"p-demo", context, false});
        ADD_FAILURE() << "two sends ran at once";
    } catch (const APIError& error) {
        // This error carries no HTTP status.
        EXPECT_EQ(error, APIError("operation_in_progress"));
    }
    server_->release(hold);
    // The join must come before first is read, since the other thread writes it. The release must
    // come before the join, or the join would wait on a request that is still held.
    sender.join();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->uploaded, 1);
}

// A clip recorded under an earlier recording context.
struct OldContextClip final : UploadableRecording {
    std::string id() const override { return "11111111-2222-4333-8444-555555555555"; }
    std::optional<std::string> participationId() const override { return "p-demo"; }
    // Need not match the file behind the clip, because a clip of another context is skipped and
    // never uploaded.
    std::optional<std::int64_t> videoBytes() const override { return 10; }
    std::optional<std::string> recordingContextId() const override { return "ctx-old"; }
    std::optional<JSONValue> audioManifest() const override { return std::nullopt; }
    JSONValue::Object uploadMetadata(const std::string&, std::int64_t, const std::string&,
                                     const std::set<std::string>&) const override {
        return {};
    }
};

// Covers two mismatches that end differently: a clip with a foreign context is passed over and
// counted, while a send whose binding does not fit the session's context is refused as a whole.
TEST_F(SendPipeline, ClipOfAnotherContextIsSkippedAndAWrongBindingRefused) {
    addClip(clipId, 5000, 700'000);
    // Put in front so that the skip happens first and must not stop the valid clip behind it. The
    // URL is copied into the new RecorderClip before insert shifts the elements.
    clips_->clips.insert(
        clips_->clips.begin(),
        RecorderClip{
            std::make_shared<OldContextClip>(), clips_->clips[0].videoURL, std::nullopt, {}});
    try {
        session_->send(RecordingBinding{"p-demo", "ctx-elsewhere", false});
        ADD_FAILURE() << "a send under another binding went ahead";
    } catch (const APIError& error) {
        EXPECT_EQ(error.code, "recording_context_changed");
    }
    // The refusal came before any upload was created, so the clip is still untouched for the
    // correct send below.
    EXPECT_TRUE(server_->requestsTo("/api/app/v1/upload-create").empty());

    const SendOutcome outcome = session_->send(RecordingBinding{"p-demo", context, false});
    EXPECT_EQ(outcome.skipped, 1);
    EXPECT_EQ(outcome.uploaded, 1);
    EXPECT_TRUE(outcome.minimumReached);
    // One create request for two pending clips: the skipped one cost no upload.
    EXPECT_EQ(server_->requestsTo("/api/app/v1/upload-create").size(), 1u);
}

}  // namespace
}  // namespace tolvane
