// The mobile side's stored recordings against the loopback platform: one
// record uploaded through the recorder session, the queued submit, and the
// upload queue over a session store.

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TolvaneCore/Api/APIClient.hpp"
#include "TolvaneCore/Api/UploadPolicy.hpp"
#include "TolvaneCore/Base/SystemTimeSource.hpp"
#include "TolvaneCore/Recording/SessionStore.hpp"
#include "TolvaneCore/Session/RecorderSession.hpp"
#include "TolvaneCore/Transfer/URLSessionPartTransport.hpp"
#include "TolvaneCore/Upload/UploadQueue.hpp"
#include "TolvaneCore/Upload/UploadWorker.hpp"
#include "tests/support/APIErrorOf.hpp"
#include "tests/support/LocalPlatformProcess.hpp"
#include "tests/support/SameBytes.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

using test::errorOf;

// Records and bindings share this value. A record with no context stops matching once a recording
// attempt has been bound to it.
const std::string context = "ctx-p-demo-1";

// Members are built in the order they are declared: the client needs the server's port, the worker
// needs the client and the store, and the session needs the worker. They are destroyed in reverse,
// so the session is gone before the server stops.
class QueuedRecordings : public ::testing::Test {
protected:
    // A finished recording of `bytes` in the store.
    SessionRecord storeRecording(const std::string& id, std::int64_t bytes,
                                 const std::optional<std::string>& recordingContext = context,
                                 const std::string& participation = "p-demo") {
        SessionRecord record =
            SessionRecord::make(id, participation, "Demo", {}, std::nullopt, 1, 0, recordingContext,
                                "ios", "replaykit_broadcast");
        record.state = "completed";
        record.videoBytes = bytes;
        // These 100 s are what the submit test later expects back as the accepted time.
        record.activeDurationMs = 100'000;
        store_->create(record);
        std::string content(static_cast<std::size_t>(bytes), '\0');
        // The bytes depend on position and on the id's first character, and the pattern repeats
        // only every 253 bytes, so shifted or mixed-up data shows. For an id starting with 'a'
        // (97) the first bytes are 97, 114, 131; for 'c' they start at 99.
        for (std::size_t i = 0; i < content.size(); ++i)
            content[i] = static_cast<char>((i * 17 + id[0]) % 253);
        std::ofstream(store_->videoPath(id), std::ios::binary) << content;
        // Kept in memory because a successful upload deletes the local video, leaving nothing on
        // disk to compare with.
        contents_[id] = content;
        return record;
    }

    std::unique_ptr<test::LocalPlatformProcess> server_ =
        std::make_unique<test::LocalPlatformProcess>();
    test::Sandbox sandbox_;
    std::shared_ptr<SessionStore> store_ = std::make_shared<SessionStore>(sandbox_ / "Sessions");
    std::shared_ptr<const TimeSource> time_ = std::make_shared<SystemTimeSource>();
    std::shared_ptr<const APIClient> api_ =
        std::make_shared<APIClient>(ServerConfig::localPlatform("127.0.0.1", server_->port()),
                                    ClientInfo{"3.1.0", 17, "en", "macos"});
    std::shared_ptr<UploadWorker> worker_ = std::make_shared<UploadWorker>(
        api_, store_, std::make_shared<URLSessionPartTransport>(), "3.1.0", 17, time_, nullptr,
        "replaykit_broadcast", std::set<std::string>{"user_stop"},
        [](const URL&, const std::map<std::string, std::string>&) {});
    std::unique_ptr<RecorderSession> session_ =
        std::make_unique<RecorderSession>(RecorderSession::Parts{
            .api = api_,
            .worker = worker_,
            .policy = UrlPolicy{"127.0.0.1", {}, server_->port(), "127.0.0.1"},
            .installId = "6f9619ff-8b86-d011-b42d-00c04fc964ff",
            .language = "en",
            .time = time_,
        });
    std::map<std::string, std::string> contents_;
};

TEST_F(QueuedRecordings, OneRecordThenTheSubmitBelowTheMinimum) {
    session_->redeem("K7M2QX");
    // The consent key comes from the view the session holds after `redeem`, so this order matters.
    session_->confirmConsent(session_->state().view->consentContextKey(),
                             {"record_screen", "record_microphone"});
    session_->confirmInstalled(false);
    const std::string id = "0b5d7c1e-2f3a-4b5c-8d9e-0f1a2b3c4d5e";
    // One full part and 10 bytes more, so the upload can't fit in a single part.
    const SessionRecord record = storeRecording(id, UploadPolicy::partSize + 10);
    std::vector<int> progress;
    session_->uploadClip(record, [&](int p) { progress.push_back(p); });
    EXPECT_EQ(progress.back(), 100);
    // Loaded again from the store, because `record` is the copy made before the upload and doesn't
    // show the new state.
    const SessionRecord stored = *store_->load(id);
    EXPECT_EQ(stored.uploadState, "uploaded");
    EXPECT_EQ(stored.localVideoDeleted, true);
    EXPECT_TRUE(test::sameBytes(server_->storedObject(*stored.uploadId), contents_[id]));
    EXPECT_FALSE(session_->state().operation.has_value());

    // 100 s accepted of 600 s required: the queue's submit does not ask.
    const SendOutcome outcome = session_->submitQueuedRecordings(
        "1a2b3c4d-5e6f-4a0b-8c1d-2e3f4a5b6c7d", RecordingBinding{"p-demo", context, false});
    EXPECT_TRUE(outcome.minimumReached);
    ASSERT_TRUE(outcome.receipt.has_value());
    // The 100,000 ms come from the clip sent earlier by `uploadClip`. This submit finds nothing
    // left to send, hence zero uploaded.
    EXPECT_EQ(outcome.acceptedActiveMs, 100'000);
    EXPECT_EQ(outcome.uploaded, 0);
    EXPECT_EQ(server_->requestsTo("/api/app/v1/submit").size(), 1u);
}

// The same kind of record, one without a context, is accepted before `recordingStarted` and
// refused after it.
TEST_F(QueuedRecordings, RecordWithoutContextOnlyBeforeARecordingAttempt) {
    session_->redeem("K7M2QX");
    const std::string early = "11111111-2222-4333-8444-555555555555";
    const std::string late = "66666666-7777-4888-9999-000000000000";
    session_->uploadClip(storeRecording(early, 1000, std::nullopt), {});
    EXPECT_EQ(store_->load(early)->uploadState, "uploaded");

    // From here on the session is bound to a participation and a context, and later records are
    // held against both.
    session_->recordingStarted(late, RecordingBinding{"p-demo", context, false});
    const SessionRecord other = storeRecording(late, 1000, std::nullopt);
    EXPECT_EQ(errorOf([&] { session_->uploadClip(other, {}); }),
              APIError("recording_context_changed"));
    // Another participation's record is refused the same way, and nothing is sent for either.
    const SessionRecord foreign =
        storeRecording("22222222-3333-4444-8555-666666666666", 1000, context, "p-other");
    EXPECT_EQ(errorOf([&] { session_->uploadClip(foreign, {}); }),
              APIError("recording_context_changed"));
    // The single request is the early record's, so both refusals came before an upload was
    // created.
    EXPECT_EQ(server_->requestsTo("/api/app/v1/upload-create").size(), 1u);
    // A refused record keeps its video, unlike an uploaded one.
    EXPECT_TRUE(std::filesystem::exists(store_->videoPath(late)));
}

TEST_F(QueuedRecordings, QueueUploadsTheParticipationsRecords) {
    const std::string token = server_->issueToken();
    const std::vector<std::string> ids = {"aaaaaaaa-2222-4333-8444-555555555555",
                                          "bbbbbbbb-2222-4333-8444-555555555555",
                                          "cccccccc-2222-4333-8444-555555555555"};
    storeRecording(ids[0], UploadPolicy::partSize + 1);
    storeRecording(ids[1], 500, context, "p-other");
    storeRecording(ids[2], 700);
    // The callback may run on a thread of the queue, so the list is guarded. Both are declared
    // before the queue and therefore outlive it.
    std::mutex mutex;
    std::vector<UploadSnapshot> snapshots;
    // The enrollment is supplied by a function and names "p-demo"; the queue compares each
    // record's participation with it.
    UploadQueue queue(
        worker_, store_,
        [&] { return std::optional<Enrollment>(Enrollment("p-demo", token, 0, JSONValue())); },
        true, [] { return false; },
        [&](const UploadSnapshot& snapshot) {
            std::lock_guard lock(mutex);
            snapshots.push_back(snapshot);
        });
    // Ids are queued before the start, so all three belong to one run. Nothing may be checked
    // until `waitUntilIdle` returns.
    queue.enqueue(ids);
    queue.start();
    queue.waitUntilIdle();
    const UploadSnapshot last = queue.snapshot();
    EXPECT_EQ(last.phase, UploadPhase::succeeded);
    // Of three queued records two are uploaded. The foreign one counts in the total but not as
    // done, and it doesn't turn the run into a failure.
    EXPECT_EQ(last.runDone, 2);
    EXPECT_EQ(last.runTotal, 3);
    // The skipped id has left the queue too, so it isn't tried again on the next start.
    EXPECT_TRUE(queue.queuedIds().empty());
    EXPECT_EQ(store_->load(ids[0])->uploadState, "uploaded");
    EXPECT_EQ(store_->load(ids[1])->uploadState, "pending");  // another participation's: left alone
    EXPECT_EQ(store_->load(ids[2])->uploadState, "uploaded");
    EXPECT_TRUE(
        test::sameBytes(server_->storedObject(*store_->load(ids[0])->uploadId), contents_[ids[0]]));

    // A record whose video went missing is marked and the queue goes on.
    const std::string broken = "dddddddd-2222-4333-8444-555555555555";
    storeRecording(broken, 400);
    // Only the video is removed; the record stays in the store, so the worker finds an entry
    // without its file.
    std::filesystem::remove(store_->videoPath(broken));
    // The same queue is used again after going idle, which shows that it can be restarted.
    queue.enqueue({broken});
    queue.start();
    queue.waitUntilIdle();
    EXPECT_EQ(queue.snapshot().phase, UploadPhase::failed);
    // The cause is saved on the record itself, while the snapshot only tells that the run failed.
    EXPECT_EQ(store_->load(broken)->uploadState, "error");
    EXPECT_EQ(store_->load(broken)->uploadError, "local_video_missing");
}

}  // namespace
}  // namespace tolvane
