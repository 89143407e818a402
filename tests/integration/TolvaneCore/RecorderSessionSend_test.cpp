// The recorder session's send pipeline against the loopback platform: clips
// uploaded through the real worker and storage, retries waited through the
// injected sleeper, the submit and its receipt.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TolvaneCore/APIClient.hpp"
#include "TolvaneCore/RecorderSession.hpp"
#include "TolvaneCore/SystemTimeSource.hpp"
#include "TolvaneCore/URLSessionPartTransport.hpp"
#include "TolvaneCore/UploadPolicy.hpp"
#include "TolvaneCore/UploadWorker.hpp"
#include "tests/support/LocalPlatformProcess.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

const std::string clipId = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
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
    JSONValue::Object uploadMetadata(const std::string& appVersion, std::int64_t, const std::string& scope,
                                     const std::set<std::string>&) const override {
        return {{"appVersion", appVersion}, {"captureScope", scope}, {"activeDurationMs", activeMs}};
    }
};

// The desktop's bookkeeping in memory: exact bindings, resumes after a receipt.
class Clips final : public RecorderClipStore {
public:
    bool requiresExactBinding() const override { return true; }
    bool resumesAfterReceipt() const override { return true; }
    std::vector<RecorderClip> pendingClips(const std::string& participationId) override {
        std::lock_guard lock(mutex);
        std::vector<RecorderClip> list;
        for (const auto& clip : clips) {
            if (clip.recording->participationId() != participationId || completions.count(clip.recording->id())) {
                continue;
            }
            RecorderClip copy = clip;
            if (const auto id = uploadIds.find(clip.recording->id()); id != uploadIds.end()) copy.uploadId = id->second;
            list.push_back(copy);
        }
        return list;
    }
    void clipUploadAllocated(const std::string& id, const std::string& uploadId) override {
        std::lock_guard lock(mutex);
        uploadIds[id] = uploadId;
    }
    void clipUploaded(const std::string& id, const UploadCompletion& completion) override {
        std::lock_guard lock(mutex);
        completions[id] = completion;
    }

    std::mutex mutex;
    std::vector<RecorderClip> clips;
    std::map<std::string, std::string> uploadIds;
    std::map<std::string, UploadCompletion> completions;
};

class Delegate final : public RecorderSessionDelegate {
public:
    void recorderSessionDidChange(const RecorderSessionState& state) override {
        std::lock_guard lock(mutex);
        if (state.upload) uploads.push_back(*state.upload);
    }
    std::mutex mutex;
    std::vector<UploadProgress> uploads;
};

class SendPipeline : public ::testing::Test {
protected:
    void SetUp() override {
        session_->setDelegate(delegate_);
        session_->redeem("K7M2QX");
        session_->confirmConsent(session_->state().view->consentContextKey(), {"record_screen", "record_microphone"});
        session_->confirmInstalled(false);
        server_->clearRequests();
    }

    // A clip of a little over one part, with enough active time for the minimum.
    std::string addClip(const std::string& id, std::int64_t bytes = UploadPolicy::partSize + 1000,
                        std::int64_t activeMs = 700'000) {
        std::string content(static_cast<std::size_t>(bytes), '\0');
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131 + id.size()) % 251);
        const auto path = sandbox_.write(id + "/recording.mp4", content);
        auto recording = std::make_shared<Clip>();
        recording->clip = id;
        recording->bytes = bytes;
        recording->activeMs = activeMs;
        clips_->clips.push_back(RecorderClip{recording, *URL::parse("file://" + path.string()), std::nullopt, {}});
        return content;
    }

    std::vector<std::string> storagePaths() const {
        std::vector<std::string> paths;
        for (const auto& request : server_->requests()) {
            if (request.path.rfind("/storage/", 0) == 0) paths.push_back(request.path);
        }
        return paths;
    }

    std::unique_ptr<test::LocalPlatformProcess> server_ = std::make_unique<test::LocalPlatformProcess>();
    test::Sandbox sandbox_;
    std::shared_ptr<const TimeSource> time_ = std::make_shared<SystemTimeSource>();
    std::shared_ptr<const APIClient> api_ = std::make_shared<APIClient>(
        ServerConfig::localPlatform("127.0.0.1", server_->port()), ClientInfo{"3.1.0", 14, "en", "macos"});
    std::shared_ptr<UploadWorker> worker_ = std::make_shared<UploadWorker>(
        api_, nullptr, std::make_shared<URLSessionPartTransport>(), "3.1.0", 14, time_, nullptr, "window",
        std::set<std::string>{"user_stop"}, [](const URL&, const std::map<std::string, std::string>&) {});
    std::shared_ptr<Clips> clips_ = std::make_shared<Clips>();
    std::vector<std::int64_t> sleeps_;
    std::shared_ptr<Delegate> delegate_ = std::make_shared<Delegate>();
    std::unique_ptr<RecorderSession> session_ = std::make_unique<RecorderSession>(
        api_, worker_, UrlPolicy{"127.0.0.1", {}, server_->port(), "127.0.0.1"}, clipId, "en", clips_, nullptr,
        nullptr, time_, RecorderSession::ObserveEnrollment{}, nullptr, false,
        [this](std::int64_t seconds, std::stop_token) { sleeps_.push_back(seconds); });
};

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
    EXPECT_TRUE(sleeps_.empty());

    EXPECT_EQ(clips_->uploadIds.at(clipId), "up_1");
    EXPECT_TRUE(clips_->completions.at(clipId).verified);
    EXPECT_EQ(server_->storedObject("up_1"), first);
    EXPECT_EQ(server_->storedObject("up_2"), second);
    EXPECT_EQ(server_->requestsTo("/api/app/v1/submit").size(), 1u);
    EXPECT_FALSE(session_->state().upload.has_value());
    EXPECT_FALSE(session_->state().operation.has_value());
    // The sending screen saw each clip's percent climb to 100.
    std::lock_guard lock(delegate_->mutex);
    ASSERT_FALSE(delegate_->uploads.empty());
    EXPECT_EQ(delegate_->uploads.back().percent, 100);
}

TEST_F(SendPipeline, TransientFailuresWaitThroughTheSleeperAndHonourRetryAfter) {
    const std::string content = addClip(clipId);
    // The platform's 429 with Retry-After 45 on the first grant, then a
    // storage 500 on the first PUT.
    server_->addFault(R"({"path":"/api/app/v1/upload-part","status":429,"headers":{"Retry-After":"45"},
                          "body":{"success":false,"code":"rate_limited"}})");
    server_->addFault(R"({"path":"/storage/up_1/1","method":"PUT","status":500,"body":"<Error/>","contentType":"application/xml"})");
    const SendOutcome outcome = session_->send(RecordingBinding{"p-demo", context, false});
    EXPECT_EQ(outcome.uploaded, 1);
    EXPECT_TRUE(outcome.receipt.has_value());
    EXPECT_EQ(sleeps_, (std::vector<std::int64_t>{45, 30}));
    EXPECT_EQ(server_->storedObject("up_1"), content);
    // Resumed, never recreated; the banner counted the retries.
    EXPECT_EQ(server_->requestsTo("/api/app/v1/upload-create").size(), 1u);
    std::lock_guard lock(delegate_->mutex);
    std::vector<int> attempts;
    for (const auto& upload : delegate_->uploads) {
        if (upload.retry) attempts.push_back(upload.retry->attempt);
    }
    EXPECT_EQ(attempts, (std::vector<int>{1, 2}));
}

TEST_F(SendPipeline, RefusedChecksumEndsTheSendAndTheNextSendResumes) {
    const std::string content = addClip(clipId, 2 * UploadPolicy::partSize + 7);
    server_->corruptPart("up_1", 2);
    try {
        session_->send(RecordingBinding{"p-demo", context, false});
        ADD_FAILURE() << "the refused part was taken as sent";
    } catch (const APIError& error) {
        EXPECT_EQ(error, APIError("s3_http_400", 400));
    }
    EXPECT_TRUE(sleeps_.empty());  // a refused digest is not retried automatically
    EXPECT_TRUE(clips_->completions.empty());
    EXPECT_EQ(server_->requestsTo("/api/app/v1/submit").size(), 0u);

    server_->clearRequests();
    const SendOutcome outcome = session_->send(RecordingBinding{"p-demo", context, false});
    EXPECT_EQ(outcome.uploaded, 1);
    EXPECT_EQ(storagePaths(), (std::vector<std::string>{"/storage/up_1/2", "/storage/up_1/3"}));
    EXPECT_EQ(server_->storedObject("up_1"), content);
}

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
    EXPECT_EQ(sleeps_, (std::vector<std::int64_t>{10, 30, 60}));
    EXPECT_TRUE(clips_->completions.empty());
    EXPECT_EQ(clips_->pendingClips("p-demo").size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(sandbox_ / (clipId + "/recording.mp4")));
    EXPECT_EQ(server_->requestsTo("/api/app/v1/submit").size(), 0u);
}

TEST_F(SendPipeline, BelowTheMinimumNothingIsSubmitted) {
    addClip(clipId, 5000, 599'999);
    const SendOutcome outcome = session_->send(RecordingBinding{"p-demo", context, false});
    EXPECT_EQ(outcome.uploaded, 1);
    EXPECT_FALSE(outcome.minimumReached);
    EXPECT_FALSE(outcome.receipt.has_value());
    EXPECT_EQ(outcome.acceptedActiveMs, 599'999);
    EXPECT_EQ(server_->requestsTo("/api/app/v1/submit").size(), 0u);
}

// A clip recorded under an earlier recording context.
struct OldContextClip final : UploadableRecording {
    std::string id() const override { return "11111111-2222-4333-8444-555555555555"; }
    std::optional<std::string> participationId() const override { return "p-demo"; }
    std::optional<std::int64_t> videoBytes() const override { return 10; }
    std::optional<std::string> recordingContextId() const override { return "ctx-old"; }
    std::optional<JSONValue> audioManifest() const override { return std::nullopt; }
    JSONValue::Object uploadMetadata(const std::string&, std::int64_t, const std::string&,
                                     const std::set<std::string>&) const override {
        return {};
    }
};

TEST_F(SendPipeline, ClipOfAnotherContextIsSkippedAndAWrongBindingRefused) {
    addClip(clipId, 5000, 700'000);
    clips_->clips.insert(clips_->clips.begin(), RecorderClip{std::make_shared<OldContextClip>(),
                                                             clips_->clips[0].videoURL, std::nullopt, {}});
    try {
        session_->send(RecordingBinding{"p-demo", "ctx-elsewhere", false});
        ADD_FAILURE() << "a send under another binding went ahead";
    } catch (const APIError& error) {
        EXPECT_EQ(error.code, "recording_context_changed");
    }
    EXPECT_TRUE(server_->requestsTo("/api/app/v1/upload-create").empty());

    const SendOutcome outcome = session_->send(RecordingBinding{"p-demo", context, false});
    EXPECT_EQ(outcome.skipped, 1);
    EXPECT_EQ(outcome.uploaded, 1);
    EXPECT_TRUE(outcome.minimumReached);
    EXPECT_EQ(server_->requestsTo("/api/app/v1/upload-create").size(), 1u);
}

}  // namespace
}  // namespace tolvane
