/*
 * Drives an upload queue whose surroundings are all callbacks of the test fixture. A test
 * registers recordings with own, enqueues their ids and starts a run; the queue then looks up each
 * recording, uploads it, and reports failures and snapshots back into the fixture. The scripted
 * upload can succeed, fail with a given code or block until it is stopped. Results are read after
 * waitUntilIdle, because the run goes on beside the test's own thread. What matters in most tests
 * is the final phase, what was uploaded and what is left in the queue.
 */
#include "TolvaneCore/Upload/UploadQueue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "HostKit/Dispatch/CancellationError.hpp"

namespace tolvane {
namespace {

// A recording with just an id and an owner to vary. The other answers are fixed, since the
// scripted upload looks at nothing but the id.
struct Recording final : UploadableRecording {
    std::string sessionId;
    std::optional<std::string> participation;
    std::string id() const override { return sessionId; }
    std::optional<std::string> participationId() const override { return participation; }
    std::optional<std::int64_t> videoBytes() const override { return 10; }
    std::optional<std::string> recordingContextId() const override { return std::nullopt; }
    std::optional<JSONValue> audioManifest() const override { return std::nullopt; }
    JSONValue::Object uploadMetadata(const std::string&, std::int64_t, const std::string&,
                                     const std::set<std::string>&) const override {
        return {};
    }
};

class UploadQueueTest : public ::testing::Test {
protected:
    using Failure = std::tuple<std::string, std::string, std::optional<std::string>>;

    // Guards the containers that the queue's callbacks share with the test. The tests read results
    // without it once the queue is idle or its upload is held.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::optional<std::string>> owners_;  // session id -> participation
    std::map<std::string, std::string> failWith_;               // session id -> error code
    std::set<std::string> blockOn_;  // uploads that wait until stopped or let go
    bool letGo_ = false;
    std::vector<std::string> uploaded_;
    std::vector<Failure> failures_;
    std::vector<UploadSnapshot> snapshots_;
    // Atomic because an upload may set it while the queue asks for it, and neither side takes the
    // mutex.
    std::atomic<bool> recording_{false};
    std::function<void(const UploadQueue::ProgressHandler&)> duringUpload_;
    // Belongs to p-1, the same participation that own assigns by default, so registered recordings
    // are uploadable unless a test says otherwise. The callback copies it without a lock, so tests
    // change it only between runs.
    std::optional<Enrollment> enrollment_ = Enrollment("p-1", std::string("token"), 0, JSONValue());
    bool requiresToken_ = true;

    // Declared last, so it is built after the state its callbacks use and destroyed before it. The
    // callbacks are, in order: look up a recording, upload it, take a failure, give the
    // enrollment, tell whether a recording is on, and take a snapshot.
    std::unique_ptr<UploadQueue> queue_ = std::make_unique<UploadQueue>(
        [this](const std::string& id) -> std::shared_ptr<const UploadableRecording> {
            std::lock_guard lock(mutex_);
            const auto owner = owners_.find(id);
            // Nothing returned means that the record is gone; the queue has to cope with that.
            if (owner == owners_.end()) return nullptr;
            auto recording = std::make_shared<Recording>();
            recording->sessionId = id;
            recording->participation = owner->second;
            return recording;
        },
        [this](const UploadableRecording& recording, const Enrollment&,
               const UploadQueue::ProgressHandler& progress, std::stop_token stop) {
            const std::string id = recording.id();
            // Called before the mutex is taken. The hook may report progress, which can publish a
            // snapshot, and that callback locks the same mutex; holding it here would deadlock.
            if (duringUpload_) duringUpload_(progress);
            // The wake-up takes the lock, so a stop that lands between the waiter's check and
            // its sleep is not lost; it is registered before the lock is taken because a stop
            // already requested runs it at once, on this thread.
            std::stop_callback wake(stop, [this] {
                std::lock_guard guard(mutex_);
                changed_.notify_all();
            });
            std::unique_lock lock(mutex_);
            if (blockOn_.count(id) != 0) {
                changed_.wait(lock, [&] { return stop.stop_requested() || letGo_; });
                // A stopped upload ends with CancellationError, which the queue must treat as a
                // pause and not as a failure.
                if (stop.stop_requested()) throw CancellationError{};
            }
            // An upload that fails is not added to uploaded_, so that list holds completed uploads
            // in their order.
            if (const auto code = failWith_.find(id); code != failWith_.end())
                throw APIError(code->second);
            uploaded_.push_back(id);
        },
        [this](const std::string& id, const std::string& state,
               const std::optional<std::string>& code) {
            std::lock_guard lock(mutex_);
            failures_.emplace_back(id, state, code);
        },
        [this] { return enrollment_; }, requiresToken_, [this] { return recording_.load(); },
        [this](const UploadSnapshot& snapshot) {
            std::lock_guard lock(mutex_);
            snapshots_.push_back(snapshot);
            // Wakes waitUploading. A blocked upload waits on the same condition and may wake too,
            // but goes back to sleep as its own condition is still false.
            changed_.notify_all();
        });

    // Overwrites an earlier owner. Passing nullopt registers a recording that belongs to no
    // participation, which differs from an id that was not registered at all.
    void own(const std::vector<std::string>& ids,
             const std::optional<std::string>& participation = "p-1") {
        std::lock_guard lock(mutex_);
        for (const auto& id : ids) owners_[id] = participation;
    }
    void runToEnd(const std::vector<std::string>& ids) {
        queue_->enqueue(ids);
        queue_->start();
        queue_->waitUntilIdle();
    }
    // Waits until an upload is under way for `id`.
    void waitUploading(const std::string& id) {
        // Looks at the newest snapshot only, so it fits an upload that is held through blockOn_.
        // One that runs through could be replaced by a later snapshot before this thread looks.
        // There is no time limit.
        std::unique_lock lock(mutex_);
        changed_.wait(
            lock, [&] { return !snapshots_.empty() && snapshots_.back().currentSessionId == id; });
    }
};

// The second "a" is dropped and the first keeps its place. One call publishes one snapshot,
// however many ids it brings, and enqueueing alone does not start a run.
TEST_F(UploadQueueTest, EnqueueKeepsOrderWithoutRepeats) {
    queue_->enqueue({"a", "b", "a"});
    EXPECT_EQ(queue_->queuedIds(), (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(snapshots_.size(), 1u);
    EXPECT_EQ(snapshots_[0].queued, 2);
    EXPECT_FALSE(queue_->isActive());
}

TEST_F(UploadQueueTest, RunUploadsEverythingAndCountsPositions) {
    own({"a", "b", "c"});
    queue_->enqueue({"a", "b", "c"});
    queue_->start();
    queue_->waitUntilIdle();
    EXPECT_EQ(uploaded_, (std::vector<std::string>{"a", "b", "c"}));
    const UploadSnapshot last = queue_->snapshot();
    EXPECT_EQ(last.phase, UploadPhase::succeeded);
    EXPECT_EQ(last.runDone, 3);
    EXPECT_EQ(last.runTotal, 3);
    // The display index counts from 1 and stays at the total when all is done: 1 at the start with
    // nothing finished, and 3, not 4, at the end.
    EXPECT_EQ(last.displayIndex(), 3);
    EXPECT_EQ(last.queued, 0);
    EXPECT_FALSE(last.active);
    // The snapshot published at the start of the run.
    EXPECT_EQ(snapshots_.at(1).phase, UploadPhase::uploading);
    EXPECT_EQ(snapshots_.at(1).displayIndex(), 1);
    EXPECT_TRUE(failures_.empty());
}

TEST_F(UploadQueueTest, EmptyQueueOrRecordingStartsNoRun) {
    // Even a start with nothing to do publishes a snapshot, so a listener learns that the queue is
    // idle.
    queue_->start();
    ASSERT_EQ(snapshots_.size(), 1u);
    EXPECT_FALSE(snapshots_[0].active);
    EXPECT_EQ(snapshots_[0].phase, UploadPhase::idle);

    own({"a"});
    queue_->enqueue({"a"});
    // Set before start, so the run is refused at the outset and "a" is not uploaded.
    recording_ = true;
    queue_->start();
    EXPECT_FALSE(queue_->isActive());
    EXPECT_TRUE(uploaded_.empty());
}

TEST_F(UploadQueueTest, RecordingThatBeginsDuringARunPausesIt) {
    own({"a", "b"});
    // The flag goes up while "a" is uploading. That upload still finishes; the queue looks at the
    // flag again before it takes "b", which stays queued.
    duringUpload_ = [this](const UploadQueue::ProgressHandler&) { recording_ = true; };
    runToEnd({"a", "b"});
    EXPECT_EQ(uploaded_, std::vector<std::string>{"a"});
    EXPECT_EQ(queue_->snapshot().phase, UploadPhase::paused);
    EXPECT_EQ(queue_->queuedIds(), std::vector<std::string>{"b"});
}

// Three ways to lack a usable session: a token of blanks only, a withdrawn enrollment, and no
// enrollment. Each ends the run in the same phase and uploads nothing, and "a" is still queued
// after the first, so it can go out after a new sign-in.
TEST_F(UploadQueueTest, MissingTokenOrWithdrawnEnrollmentEndsAsSessionExpired) {
    own({"a"});
    enrollment_->sessionToken = " \n\t";
    runToEnd({"a"});
    EXPECT_EQ(queue_->snapshot().phase, UploadPhase::sessionExpired);
    EXPECT_EQ(queue_->queuedIds(), std::vector<std::string>{"a"});

    // A good token again, so that the withdrawal alone is the reason this time.
    enrollment_->sessionToken = "token";
    enrollment_->withdrawn = true;
    queue_->start();
    queue_->waitUntilIdle();
    EXPECT_EQ(queue_->snapshot().phase, UploadPhase::sessionExpired);
    enrollment_.reset();
    queue_->start();
    queue_->waitUntilIdle();
    EXPECT_EQ(queue_->snapshot().phase, UploadPhase::sessionExpired);
    EXPECT_TRUE(uploaded_.empty());
}

// Three ids can't be uploaded under p-1: one belongs to p-2, one to nobody, and "gone" has no
// record. They leave the queue without a failure report, and "mine", placed last, shows that the
// run goes on past them.
TEST_F(UploadQueueTest, RecordsOfOthersOrGoneAreDroppedSilently) {
    own({"mine"});
    own({"theirs"}, "p-2");
    own({"nobody"}, std::nullopt);
    runToEnd({"theirs", "gone", "nobody", "mine"});
    EXPECT_EQ(uploaded_, std::vector<std::string>{"mine"});
    EXPECT_TRUE(failures_.empty());
    EXPECT_TRUE(queue_->queuedIds().empty());
}

// "b" fails in the middle of a run of three, and the code decides what happens. A missing video
// costs "b" alone and "c" still goes out. A changed recording context keeps "b" and "c" and
// reports "b" as paused. A concluded test empties the queue. Outdated consent or a missing
// connection drops "b", stops the run and keeps "c".
TEST_F(UploadQueueTest, ErrorsAndWhereTheyLeaveTheRun) {
    struct Row {
        std::string code;
        UploadPhase phase;
        std::vector<std::string> uploaded;  // of a, b, c with b failing
        std::vector<std::string> left;
        Failure failure;
    };
    const std::vector<Row> rows = {
        {"local_video_missing",
         UploadPhase::failed,
         {"a", "c"},
         {},
         {"b", "error", "local_video_missing"}},
        {"recording_context_changed",
         UploadPhase::recordingContextChanged,
         {"a"},
         {"b", "c"},
         {"b", "paused", "recording_context_changed"}},
        {"test_concluded",
         UploadPhase::participationClosed,
         {"a"},
         {},
         {"b", "error", "test_concluded"}},
        {"consent_outdated",
         UploadPhase::consentOutdated,
         {"a"},
         {"c"},
         {"b", "error", "consent_outdated"}},
        {"development_connection_required",
         UploadPhase::connectionRequired,
         {"a"},
         {"c"},
         {"b", "error", "development_connection_required"}},
    };
    for (const auto& row : rows) {
        uploaded_.clear();
        failures_.clear();
        // Some rows leave ids behind. A leftover "c" would keep its place at the front, since
        // enqueue ignores repeats, and the next row would run in another order.
        queue_->clear();
        own({"a", "b", "c"});
        failWith_ = {{"b", row.code}};
        runToEnd({"a", "b", "c"});
        const UploadSnapshot last = queue_->snapshot();
        EXPECT_EQ(last.phase, row.phase) << row.code;
        EXPECT_EQ(last.error, APIError(row.code)) << row.code;
        EXPECT_EQ(uploaded_, row.uploaded) << row.code;
        EXPECT_EQ(queue_->queuedIds(), row.left) << row.code;
        EXPECT_EQ(failures_, std::vector<Failure>{row.failure}) << row.code;
        // Failed recordings are not counted as done: the first row gives 2 for "a" and "c",
        // although the run went through all three.
        EXPECT_EQ(last.runDone, static_cast<int>(row.uploaded.size())) << row.code;
    }
    // start() and clearStatus() clear the last error.
    queue_->clearStatus();
    EXPECT_EQ(queue_->snapshot().phase, UploadPhase::idle);
    EXPECT_FALSE(queue_->snapshot().error.has_value());
}

TEST_F(UploadQueueTest, PauseDuringAnUploadKeepsItFirst) {
    own({"a", "b"});
    blockOn_ = {"a"};
    queue_->enqueue({"a", "b"});
    queue_->start();
    // The pause has to hit an upload that is under way. If it comes before the scripted upload
    // reaches its wait, the stop is still seen there, as the condition is checked before sleeping.
    waitUploading("a");
    const std::size_t published = snapshots_.size();
    queue_->start();  // nothing: a run is on
    EXPECT_EQ(snapshots_.size(), published);
    // Stops the blocked upload. The pause is reported for "a" with state "paused" and no code, and
    // the snapshot carries no error, since nothing went wrong.
    queue_->pause();
    queue_->waitUntilIdle();
    EXPECT_EQ(queue_->snapshot().phase, UploadPhase::paused);
    EXPECT_FALSE(queue_->snapshot().error.has_value());
    EXPECT_EQ(failures_, (std::vector<Failure>{{"a", "paused", std::nullopt}}));
    EXPECT_EQ(queue_->queuedIds(), (std::vector<std::string>{"a", "b"}));

    // Lets "a" pass this time; the next start takes up the kept queue from its first entry.
    blockOn_.clear();
    queue_->start();
    queue_->waitUntilIdle();
    EXPECT_EQ(uploaded_, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(queue_->snapshot().phase, UploadPhase::succeeded);
}

// The upload reports 55, 40, 70 and 120. The step back to 40 is ignored and leaves 55, and 120 is
// cut to 100. The snapshot is read right after each report, from inside the upload, so the value
// must be in place when the progress call returns.
TEST_F(UploadQueueTest, ProgressNeverFallsAndIsCapped) {
    own({"a"});
    std::vector<int> seen;
    duringUpload_ = [&](const UploadQueue::ProgressHandler& progress) {
        for (const int p : {55, 40, 70, 120}) {
            progress(p);
            seen.push_back(queue_->snapshot().percent);
        }
    };
    runToEnd({"a"});
    EXPECT_EQ(seen, (std::vector<int>{55, 55, 70, 100}));
}

TEST(UploadPhaseText, RawValuesAndRejections) {
    EXPECT_EQ(rawValue(UploadPhase::sessionRecordingDone), "sessionRecordingDone");
    EXPECT_EQ(uploadPhase("consentOutdated"), UploadPhase::consentOutdated);
    // Phase names are in camel case. The snake-case spelling is an error code and must not be read
    // as a phase.
    EXPECT_EQ(uploadPhase("consent_outdated"), std::nullopt);
    // The way back from a phase to the code that rejected it exists for these two; a phase such as
    // failed gives nothing.
    EXPECT_EQ(codeRejection(UploadPhase::codeReplaced), "code_replaced");
    EXPECT_EQ(codeRejection(UploadPhase::wrongPlatform), "wrong_platform");
    EXPECT_EQ(codeRejection(UploadPhase::failed), std::nullopt);
}

}  // namespace
}  // namespace tolvane
