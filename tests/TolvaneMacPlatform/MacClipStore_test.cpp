/*
 * Checks on real files in a sandbox how MacClipStore tracks recordings from the first record to
 * upload, clean-up or discard. A recording is a folder with a manifest (session.json), a delivery
 * record (delivery.json) and a video; the store's answers depend on these, the clock and what the
 * server's views have told it. The fixture writes the three in the application's order, then a
 * test changes something and compares pending clips, local media counts and discard candidates.
 * Damaged folders, links, killed writers and restarts are played through, with a second store over
 * the same root standing for a restart.
 */
#include "TolvaneMacPlatform/Delivery/MacClipStore.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "HostKit/Crypto/UUID.hpp"
#include "TolvaneCore/Base/APIError.hpp"
#include "TolvaneCore/Base/ManualTimeSource.hpp"
#include "TolvaneMacCore/Base/BuildMetadata.hpp"
#include "TolvaneMacCore/Base/FileError.hpp"
#include "tests/TolvaneMacPlatform/GameErrorPrinting.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace fs = std::filesystem;
namespace {

constexpr std::int64_t dayMs = 86'400'000;
// Well after every file the tests write, so any video counts as a day old.
std::int64_t farFutureUnixMs() {
    using namespace std::chrono;
    // Files get their times from the system clock while the store under test runs on a manual one,
    // so this value is built from the real time.
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() + 3 * dayMs;
}

// Reduces three error families to one comparable string: the code for APIError and GameError,
// what() for FileError. Any other exception passes through and fails the test, and a call that
// throws nothing yields a text that matches no expected code.
std::string thrownCode(const std::function<void()>& f) {
    try {
        f();
    } catch (const APIError& error) {
        return error.code;
    } catch (const FileError& error) {
        return error.what();
    } catch (const GameError& error) {
        return std::string(rawValue(error.code));
    }
    return "nothing thrown";
}

// The view starts as consented, with no receipt, server time or deadline set here; tests add those
// to provoke the matching reaction.
EnrollmentView view(const std::string& participationId, std::optional<std::string> context) {
    EnrollmentView v;
    v.participationId = participationId;
    v.state = "consented";
    v.recordingContextId = std::move(context);
    return v;
}

// The defaults describe an acceptable completion. bytes must equal the recorded video's size, 4096
// in the fixture, for clipUploaded to take it.
UploadCompletion completion(std::int64_t bytes, std::int64_t acceptedActiveMs = 60'000) {
    return UploadCompletion{"uploaded", true, bytes, "c2hhMjU2", std::nullopt, acceptedActiveMs};
}

// One recording folder made the way the application makes it.
struct Made {
    RecordingStore::NewClip clip;
    std::string id;  // wire form
    // The manifest as the fixture wrote it, kept so that a test can alter a copy and write it
    // back.
    SessionManifest manifest;
};

// The members build on each other in this order: the store's root lies in the sandbox, and clips
// works on that store and the shared time source. Tests move the clock through time->unix, and
// clips sees the change because it holds the same object.
struct ClipStoreTest : ::testing::Test {
    test::Sandbox sandbox;
    RecordingStore store{sandbox / "App" / "Sessions"};
    std::shared_ptr<ManualTimeSource> time =
        std::make_shared<ManualTimeSource>(2'000'000'000'000, 0);
    MacClipStore clips{store, time, std::string(BuildMetadata::releaseBundleId)};

    // A completed, finalized recording of `bytes` with two audio tracks,
    // its record and its video.
    Made record(std::int64_t startedAtUnixMs, const std::string& participation = "p-1",
                std::optional<std::string> context = "ctx-1", std::int64_t bytes = 4096,
                const std::function<void(SessionManifest&)>& change = {}) {
        Made made{store.newClip(UUID::random()), "", {}};
        // sessionId names the folder and has no dashes; the wire form has them and is what the
        // upload calls accept. The optional is dereferenced unchecked because an id from newClip
        // converts.
        made.id = *RecordingStore::wireID(made.clip.sessionId);
        made.manifest =
            SessionManifest(made.clip.sessionId, participation, startedAtUnixMs, "completed",
                            "user_stop", 60'000, 0, "recording.mp4", bytes, "1.2.1");
        made.manifest.recordingContextId = context;
        made.manifest.recorderFinalized = true;
        made.manifest.audioTrackCount = 2;
        made.manifest.updatedAtUnixMs = startedAtUnixMs + 60'000;
        // Runs after the defaults and before the write, so a test can break a single field of an
        // otherwise deliverable manifest. The video's size still comes from bytes, not from the
        // changed manifest.
        if (change) change(made.manifest);
        // Manifest first, then the delivery record, then the video: the same order that the crash
        // test walks through one write at a time.
        store.writeManifest(made.manifest, made.clip.directory);
        clips.begin(made.clip, RecordingBinding{participation, context, false}, false);
        writeVideo(made, bytes);
        return made;
    }

    // Writes the video alone and leaves the manifest as it is, so another size makes the two
    // disagree. Sandbox::write is given a path relative to the sandbox, hence the conversion.
    void writeVideo(const Made& made, std::int64_t bytes) {
        sandbox.write(fs::relative(made.clip.recordingURL, sandbox.path()).string(),
                      std::string(static_cast<std::size_t>(bytes), 'v'));
    }

    // Keeps the store's order, so comparing the result also checks the sorting.
    std::vector<std::string> pendingIds(const std::string& participation = "p-1") {
        std::vector<std::string> ids;
        for (const RecorderClip& clip : clips.pendingClips(participation))
            ids.push_back(clip.recording->id());
        return ids;
    }

    // Reads the file itself rather than asking the store, so it shows what was really saved. The
    // decoded record is dereferenced unchecked, so this must not be used once a test has made the
    // file unreadable.
    MacDeliveryRecord recordOf(const Made& made) {
        return *MacDeliveryRecord::decode(
            test::Sandbox::read(made.clip.directory / "delivery.json"));
    }
};

TEST_F(ClipStoreTest, PendingRecordingsComeOldestFirstWithTheirUploadIds) {
    // Created out of order: the result has to follow the start times 1000 and 3000, not the order
    // of creation.
    const Made late = record(3000);
    const Made early = record(1000);
    const Made other = record(2000, "p-2");
    EXPECT_EQ(pendingIds(), (std::vector<std::string>{early.id, late.id}));
    EXPECT_EQ(pendingIds("p-2"), std::vector<std::string>{other.id});

    clips.clipUploadAllocated(late.id, "up_123-A");
    const auto pending = clips.pendingClips("p-1");
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].uploadId, std::nullopt);
    EXPECT_EQ(pending[1].uploadId, std::optional<std::string>("up_123-A"));
    EXPECT_EQ(pending[1].videoURL.absoluteString(), "file://" + late.clip.recordingURL.string());
    EXPECT_EQ(pending[1].recording->videoBytes(), 4096);
    FileDescriptor video = pending[1].openVideo();
    EXPECT_TRUE(video.valid());

    EXPECT_TRUE(clips.hasPending(view("p-1", "ctx-1")));
    // The context has to match as well as the participation. A view without a context does not
    // match a recording that has one.
    EXPECT_FALSE(clips.hasPending(view("p-1", "ctx-2")));
    EXPECT_FALSE(clips.hasPending(view("p-1", std::nullopt)));
}

TEST_F(ClipStoreTest, OnlyDeliverableRecordingsArePending) {
    struct Row {
        std::string name;
        std::function<void(SessionManifest&)> change;
        std::int64_t videoBytes;
        bool pending;
    };
    // The defaults from record() are deliverable, so each refused row shows one condition that
    // rules a recording out: its end reason, status, finalized flag, audio track count or size. In
    // the last row manifest and file agree on 0 bytes, and the recording is still refused for
    // being empty.
    const std::vector<Row> rows{
        {"clean", {}, 4096, true},
        {"grace expired", [](SessionManifest& m) { m.endReason = "grace_expired"; }, 4096, true},
        {"time complete", [](SessionManifest& m) { m.endReason = "time_complete"; }, 4096, true},
        {"one audio track", [](SessionManifest& m) { m.audioTrackCount = 1; }, 4096, true},
        {"stream error", [](SessionManifest& m) { m.endReason = "stream_error"; }, 4096, false},
        {"no end reason", [](SessionManifest& m) { m.endReason.reset(); }, 4096, false},
        {"interrupted", [](SessionManifest& m) { m.status = "interrupted"; }, 4096, false},
        {"not finalized", [](SessionManifest& m) { m.recorderFinalized = false; }, 4096, false},
        {"three audio tracks", [](SessionManifest& m) { m.audioTrackCount = 3; }, 4096, false},
        {"no audio count", [](SessionManifest& m) { m.audioTrackCount.reset(); }, 4096, false},
        {"size differs", {}, 4095, false},
        {"empty video", [](SessionManifest& m) { m.fileBytes = 0; }, 0, false},
    };
    for (const Row& row : rows) {
        // A participation of its own per row keeps the recordings of earlier rows out of the
        // count.
        const Made made = record(1000, "p-" + row.name, "ctx", 4096, row.change);
        if (row.videoBytes != 4096) writeVideo(made, row.videoBytes);
        EXPECT_EQ(pendingIds("p-" + row.name).size(), row.pending ? 1u : 0u) << row.name;
    }
    // Without a recording context there is nothing to send either.
    record(1000, "p-none", std::nullopt);
    EXPECT_TRUE(pendingIds("p-none").empty());
}

TEST_F(ClipStoreTest, BooksUploadIdsAndVerifiedCompletions) {
    const Made made = record(1000);
    std::string upper = made.id;
    // The cast to unsigned char matters because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string undashed = made.clip.sessionId;
    // The same id in capitals or without dashes is refused like plain nonsense, so a recording
    // cannot be booked under a second spelling of its id.
    for (const std::string& badId : {upper, undashed, std::string("nonsense")}) {
        EXPECT_EQ(thrownCode([&] { clips.clipUploadAllocated(badId, "u1"); }), "invalid_response")
            << badId;
    }
    for (const std::string& badUpload :
         {std::string(129, 'a'), std::string("a/b"), std::string()}) {
        EXPECT_EQ(thrownCode([&] { clips.clipUploadAllocated(made.id, badUpload); }),
                  "invalid_response");
    }
    // None of the refused calls left an upload id in the saved record.
    EXPECT_EQ(recordOf(made).uploadId, std::nullopt);
    clips.clipUploadAllocated(made.id, "u1");
    clips.clipUploadAllocated(made.id, "u2");
    EXPECT_EQ(recordOf(made).uploadId, std::optional<std::string>("u2"));

    // One byte short of the 4096 recorded, so the completion is refused although it claims to be
    // verified. The next case has the right size and lacks the verification.
    EXPECT_EQ(thrownCode([&] { clips.clipUploaded(made.id, completion(4095)); }),
              "verification_failed");
    UploadCompletion unverified = completion(4096);
    unverified.verified = false;
    EXPECT_EQ(thrownCode([&] { clips.clipUploaded(made.id, unverified); }), "verification_failed");
    EXPECT_FALSE(recordOf(made).uploaded);

    clips.clipUploaded(made.id, completion(4096, -5));
    const MacDeliveryRecord uploaded = recordOf(made);
    EXPECT_TRUE(uploaded.uploaded);
    // The accepted time of -5 was stored as 0: a negative value is raised to zero instead of
    // failing the booking.
    EXPECT_EQ(uploaded.acceptedActiveMs, 0);
    EXPECT_EQ(uploaded.remoteChecksumSha256, std::optional<std::string>("c2hhMjU2"));
    EXPECT_TRUE(pendingIds().empty());

    // Well-formed but with no folder behind it, so it passes the check of the form and fails at
    // the folder, with a different code.
    const std::string unknown = UUID::random().string();
    EXPECT_EQ(thrownCode([&] { clips.clipUploadAllocated(unknown, "u1"); }), "game_unsafe_path");
}

TEST_F(ClipStoreTest, TheUploadOpensOnlyTheVideoItWasPromised) {
    const Made made = record(1000);
    // Listed once while the video is intact. The rows then change the file behind this entry, so
    // openVideo has to check it again when it is called.
    const auto pending = clips.pendingClips("p-1");
    ASSERT_EQ(pending.size(), 1u);
    const fs::path video = made.clip.recordingURL;
    const fs::path elsewhere = sandbox / "other.mp4";

    struct Row {
        std::string name;
        std::function<void()> plant;
        std::string code;
    };
    // Two codes are told apart: missing when nothing is there or a symbolic link stands in the
    // place, changed when something else is found than the promised file. The hard link has the
    // right 4096 bytes, so its size does not give it away. The fifo has no writer, so an open that
    // waits for one would hang the test.
    const std::vector<Row> rows{
        {"other size", [&] { writeVideo(made, 10); }, "local_video_changed"},
        {"deleted", [&] { fs::remove(video); }, "local_video_missing"},
        {"symbolic link", [&] { fs::create_symlink(elsewhere, video); }, "local_video_missing"},
        {"hard link", [&] { fs::create_hard_link(elsewhere, video); }, "local_video_changed"},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(video.c_str(), 0600), 0); }, "local_video_changed"},
    };
    for (const Row& row : rows) {
        // remove does nothing when the path is absent and takes a symbolic link away without
        // touching its target. So every row starts with no video and a fresh other.mp4, whatever
        // the row before planted.
        fs::remove(video);
        fs::remove(elsewhere);
        sandbox.write("other.mp4", std::string(4096, 'v'));
        row.plant();
        EXPECT_EQ(thrownCode([&] { pending[0].openVideo(); }), row.code) << row.name;
    }
}

TEST_F(ClipStoreTest, AVideoThatIsALinkIsNoVideo) {
    const Made made = record(1000);
    sandbox.write("outside.mp4", std::string(4096, 'v'));
    // Both links lead to a file of exactly the promised size, so the link itself is the reason for
    // refusal. Such an entry is neither pending nor counted as local media.
    for (bool hard : {false, true}) {
        fs::remove(made.clip.recordingURL);
        if (hard) {
            fs::create_hard_link(sandbox / "outside.mp4", made.clip.recordingURL);
        } else {
            fs::create_symlink(sandbox / "outside.mp4", made.clip.recordingURL);
        }
        EXPECT_TRUE(pendingIds().empty()) << hard;
        EXPECT_EQ(clips.localMedia(view("p-1", "ctx-1")), MacClipStore::LocalMedia{}) << hard;
    }
    // A clean-up never deletes through the link.
    clips.clipUploaded(made.id, completion(4096));
    fs::remove(made.clip.recordingURL);
    fs::create_symlink(sandbox / "outside.mp4", made.clip.recordingURL);
    EnrollmentView withReceipt = view("p-1", "ctx-1");
    withReceipt.receipt = Receipt{"r-1", 0, 0, 0, std::nullopt};
    // False tells the caller that the clean-up is not finished: the link stays in place and so
    // does the file it points to.
    EXPECT_FALSE(clips.afterReceipt(withReceipt));
    EXPECT_TRUE(fs::exists(sandbox / "outside.mp4"));
    EXPECT_TRUE(fs::is_symlink(made.clip.recordingURL));
}

TEST_F(ClipStoreTest, SendStopsMatchParticipationAndContextExactly) {
    const Made withContext = record(1000, "p-1", "ctx-1");
    const Made withoutContext = record(2000, "p-1", std::nullopt);
    clips.setSendStop("p-1", "ctx-1", "code_replaced");
    EXPECT_EQ(clips.sendStopCode("p-1", "ctx-1"), std::optional<std::string>("code_replaced"));
    // A missing context is a key of its own, not a wildcard: the stop for ctx-1 does not reach the
    // recording without a context.
    EXPECT_EQ(clips.sendStopCode("p-1", std::nullopt), std::nullopt);
    EXPECT_EQ(clips.sendStopCode("p-2", "ctx-1"), std::nullopt);
    EXPECT_FALSE(recordOf(withoutContext).sendStopped);
    // A stopped recording is still handed out: the session decides.
    EXPECT_EQ(pendingIds(), std::vector<std::string>{withContext.id});

    clips.setSendStop("p-1", std::nullopt, "wrong_platform");
    EXPECT_EQ(clips.sendStopCode("p-1", std::nullopt),
              std::optional<std::string>("wrong_platform"));
    // Passing no code lifts the stop for this pair and clears both the flag and the code in its
    // record. The stop for the missing context, set just before, does not show through.
    clips.setSendStop("p-1", "ctx-1", std::nullopt);
    EXPECT_EQ(clips.sendStopCode("p-1", "ctx-1"), std::nullopt);
    EXPECT_FALSE(recordOf(withContext).sendStopped);
    EXPECT_EQ(recordOf(withContext).sendStopCode, std::nullopt);
}

TEST_F(ClipStoreTest, DiscardOffersFollowTheServerAndTheClock) {
    // Ten days leaves room to subtract from now without going below zero.
    time->unix = 10 * dayMs;
    const std::int64_t now = time->unix;
    const Made closed = record(now - 1000, "p-closed");
    const Made live = record(now - 1000, "p-live");
    EnrollmentView withdrawn = view("p-closed", "ctx-1");
    withdrawn.state = "withdrawn";
    clips.observedEnrollment(withdrawn);
    clips.observedEnrollment(view("p-closed", "ctx-1"));  // a later state does not reopen it
    EXPECT_TRUE(recordOf(closed).closedByServer);
    EXPECT_TRUE(pendingIds("p-closed").empty());
    // Discard works with folder names, so the expected value is sessionId and not the wire id.
    EXPECT_EQ(clips.discardCandidates(), std::vector<std::string>{closed.clip.sessionId});

    // The server's clock runs 5 s ahead and its deadline is 3 s after our now.
    EnrollmentView deadline = view("p-live", "ctx-1");
    // With the server 5000 ms ahead, its deadline of now + 3000 is now - 2000 on the local clock
    // and has passed. Compared directly with the local time it would still lie 3 s in the future.
    deadline.serverTimeUnixMs = now + 5000;
    deadline.unsentMediaDeleteAtUnixMs = now + 3000;
    clips.observedEnrollment(deadline);
    EXPECT_EQ(recordOf(live).serverOffsetMs, 5000);
    EXPECT_EQ(recordOf(live).deleteConfirmedAtUnixMs, now);
    const auto both = clips.discardCandidates();  // equal starts: listing order
    EXPECT_EQ(std::set<std::string>(both.begin(), both.end()),
              (std::set<std::string>{closed.clip.sessionId, live.clip.sessionId}));

    // After a restart nothing is known to be expired until a view says so.
    MacClipStore restarted(store, time, std::string(BuildMetadata::releaseBundleId));
    // The server's closing is in the saved record and survives the restart. The passed deadline
    // counts for the instance that saw the view, so the new store does not offer the live
    // recording.
    EXPECT_EQ(restarted.discardCandidates(), std::vector<std::string>{closed.clip.sessionId});

    // A confirmation older than a day, or in the future, does not count.
    for (std::int64_t at : {now + dayMs + 1, now - 1}) {
        // The confirmation was taken at now. One millisecond over a day makes it too old, and now
        // - 1 puts it in the future; at exactly one day, below, it still holds. Even at now - 1
        // the deadline has passed by the server's clock (now + 4999 against now + 3000), so the
        // confirmation alone decides.
        time->unix = at;
        EXPECT_EQ(clips.discardCandidates(), std::vector<std::string>{closed.clip.sessionId}) << at;
    }
    time->unix = now + dayMs;
    EXPECT_EQ(clips.discardCandidates().size(), 2u);

    // A view without the deadline forgets it for this run.
    time->unix = now;
    clips.observedEnrollment(view("p-live", "ctx-1"));
    EXPECT_EQ(clips.discardCandidates(), std::vector<std::string>{closed.clip.sessionId});
}

TEST_F(ClipStoreTest, UnfinishedRecordingsBecomeDiscardableAfterADay) {
    time->unix = 10 * dayMs;
    const std::int64_t now = time->unix;
    // Builds a manifest change that leaves a recording looking cut off: still recording, not
    // finalized, with the given time of last update or none.
    const auto unfinished = [](std::optional<std::int64_t> updated) {
        return [updated](SessionManifest& m) {
            m.status = "recording";
            m.recorderFinalized.reset();
            m.updatedAtUnixMs = updated;
        };
    };
    // The limit is inclusive: an update exactly one day old qualifies, one a millisecond younger
    // does not. Both started five days ago, so the update time decides; byStart has no update time
    // and its start counts instead.
    const Made exactlyADay = record(now - 5 * dayMs, "p-1", "ctx-1", 4096, unfinished(now - dayMs));
    record(now - 5 * dayMs, "p-1", "ctx-1", 4096, unfinished(now - dayMs + 1));
    const Made byStart = record(now - dayMs, "p-1", "ctx-1", 4096, unfinished(std::nullopt));
    record(now - 2 * dayMs, "p-1", "ctx-1", 4096);  // completed: never offered
    const std::set<std::string> offered{exactlyADay.clip.sessionId, byStart.clip.sessionId};
    const auto candidates = clips.discardCandidates();
    EXPECT_EQ(std::set<std::string>(candidates.begin(), candidates.end()), offered);

    // Discarding takes only what may go; the rest stays untouched.
    std::vector<std::string> all;
    // Passes every entry of the root to discard, including recordings that were not offered. Those
    // are skipped without an error, so the call still returns true.
    for (const auto& entry : fs::directory_iterator(store.privateRoot()))
        all.push_back(entry.path().filename());
    EXPECT_TRUE(clips.discard(all));
    for (const auto& entry : fs::directory_iterator(store.privateRoot())) {
        const std::string name = entry.path().filename();
        // An entry that is no session folder is not expected to hold a video or a manifest, so it
        // is left out of the checks.
        if (!RecordingStore::isSessionFolderName(name)) continue;
        // The video is gone exactly where the recording was offered, while the manifest stays in
        // both cases.
        EXPECT_EQ(fs::exists(entry.path() / "recording.mp4"), offered.count(name) == 0) << name;
        EXPECT_TRUE(fs::exists(entry.path() / "session.json")) << name;
    }
    const MacDeliveryRecord discarded = recordOf(exactlyADay);
    EXPECT_TRUE(discarded.discarded);
    EXPECT_TRUE(discarded.cleanupRequested);
    EXPECT_EQ(discarded.discardReason, std::optional<std::string>("interrupted"));
    // A discarded recording takes no more bookings, even though its folder, manifest and record
    // are still there.
    EXPECT_EQ(thrownCode([&] { clips.clipUploadAllocated(exactlyADay.id, "u1"); }), "not_found");
    EXPECT_EQ(thrownCode([&] { clips.clipUploaded(exactlyADay.id, completion(4096)); }),
              "not_found");
    EXPECT_TRUE(clips.discardCandidates().empty());
}

TEST_F(ClipStoreTest, UploadedMediaGoesOnlyAfterAMatchingReceipt) {
    // Three recordings separate the conditions for removal: sent fits the receipt, otherContext
    // was uploaded under another context, and notSent has the right context but no upload.
    const Made sent = record(1000, "p-1", "ctx-1");
    const Made otherContext = record(2000, "p-1", "ctx-0");
    const Made notSent = record(3000, "p-1", "ctx-1");
    clips.clipUploaded(sent.id, completion(4096));
    clips.clipUploaded(otherContext.id, completion(4096));

    EnrollmentView withReceipt = view("p-1", "ctx-1");
    withReceipt.receipt = Receipt{};  // an empty receipt id is no receipt
    // True means that no removal failed; here there was none to make.
    EXPECT_TRUE(clips.afterReceipt(withReceipt));
    EXPECT_TRUE(fs::exists(sent.clip.recordingURL));
    // The three values, as the checks here show them, are videos not yet sent, uploaded recordings
    // whose video has been removed, and whether a requested removal is still open.
    EXPECT_EQ(clips.localMedia(withReceipt), (MacClipStore::LocalMedia{1, 0, false}));

    withReceipt.receipt->receiptId = "r-1";
    EXPECT_TRUE(clips.afterReceipt(withReceipt));
    EXPECT_FALSE(fs::exists(sent.clip.recordingURL));
    EXPECT_TRUE(fs::exists(otherContext.clip.recordingURL));
    EXPECT_TRUE(fs::exists(notSent.clip.recordingURL));
    EXPECT_TRUE(recordOf(sent).cleanupRequested);
    EXPECT_FALSE(recordOf(otherContext).cleanupRequested);
    EXPECT_EQ(clips.localMedia(withReceipt), (MacClipStore::LocalMedia{1, 1, false}));
    EXPECT_TRUE(fs::exists(sent.clip.directory / "session.json"));
    EXPECT_TRUE(fs::exists(sent.clip.directory / "delivery.json"));
}

TEST_F(ClipStoreTest, AFailedCleanUpIsReportedAndRetriedAtTheNextStart) {
    const Made sent = record(1000);
    clips.clipUploaded(sent.id, completion(4096));
    // A folder in the video's place cannot be removed as a file.
    fs::remove(sent.clip.recordingURL);
    fs::create_directory(sent.clip.recordingURL);
    EnrollmentView withReceipt = view("p-1", "ctx-1");
    withReceipt.receipt = Receipt{"r-1", 0, 0, 0, std::nullopt};
    EXPECT_FALSE(clips.afterReceipt(withReceipt));
    EXPECT_TRUE(recordOf(sent).cleanupRequested);  // written before the removal
    // The folder is still in the way, so the retry fails too and the request stays open for the
    // next start.
    EXPECT_FALSE(clips.retryRequested());

    // Once the video is a plain file again (the crash case), the next start finishes the job.
    fs::remove(sent.clip.recordingURL);
    writeVideo(sent, 4096);
    EXPECT_EQ(clips.localMedia(withReceipt), (MacClipStore::LocalMedia{0, 0, true}));
    // A new store starts from what is on disk, and retryRequested gets no view or receipt. The
    // saved cleanupRequested flag has to lead it to the leftover video.
    MacClipStore nextStart(store, time, std::nullopt);
    EXPECT_TRUE(nextStart.retryRequested());
    EXPECT_FALSE(fs::exists(sent.clip.recordingURL));
    EXPECT_EQ(nextStart.localMedia(withReceipt), (MacClipStore::LocalMedia{0, 1, false}));
}

// A folder whose records cannot be used is never sent, booked or cleaned,
// but its video is counted and offered for discard instead of vanishing.
TEST_F(ClipStoreTest, DamagedFoldersStayVisibleWithTheirVideo) {
    struct Row {
        std::string name;
        std::function<void(const Made&)> damage;
    };
    const auto put = [this](const Made& made, const std::string& file, const std::string& bytes) {
        const fs::path target = made.clip.directory / file;
        fs::remove(target);
        sandbox.write(fs::relative(target, sandbox.path()).string(), bytes);
    };
    const std::vector<Row> rows{
        {"unparsable record",
         [&](const Made& m) { put(m, "delivery.json", "{\"schemaVersion\":1,"); }},
        {"empty record", [&](const Made& m) { put(m, "delivery.json", ""); }},
        {"oversized record",
         [&](const Made& m) {
             std::string big = recordOf(m).encoded();
             // The pad goes in before the closing brace, so the JSON stays valid and the size of
             // over 70,000 bytes is what makes the record unusable.
             big.insert(big.size() - 1, ",\"pad\":\"" + std::string(70'000, 'x') + "\"");
             put(m, "delivery.json", big);
         }},
        {"newer record",
         [&](const Made& m) {
             MacDeliveryRecord r = recordOf(m);
             r.schemaVersion = 2;
             put(m, "delivery.json", r.encoded());
         }},
        {"foreign record",
         [&](const Made& m) {
             MacDeliveryRecord r = recordOf(m);
             // The record still decodes, but it names another participation than the manifest
             // beside it.
             r.participationId = "someone-else";
             put(m, "delivery.json", r.encoded());
         }},
        {"fifo record",
         [&](const Made& m) {
             fs::remove(m.clip.directory / "delivery.json");
             // A fifo with no writer would block a plain read, so the store has to turn it down
             // without waiting.
             ASSERT_EQ(::mkfifo((m.clip.directory / "delivery.json").c_str(), 0600), 0);
         }},
        {"folder record",
         [&](const Made& m) {
             fs::remove(m.clip.directory / "delivery.json");
             fs::create_directory(m.clip.directory / "delivery.json");
         }},
        {"linked record",
         [&](const Made& m) {
             // The link leads to the recording's own intact record, so being a link is the sole
             // damage.
             fs::rename(m.clip.directory / "delivery.json", sandbox / "moved.json");
             fs::create_symlink(sandbox / "moved.json", m.clip.directory / "delivery.json");
         }},
        {"newer manifest",
         [&](const Made& m) {
             SessionManifest manifest = m.manifest;
             manifest.schemaVersion = 2;
             put(m, "session.json", manifest.json().encoded(true));
         }},
        {"manifest of another folder",
         [&](const Made& m) {
             SessionManifest manifest = m.manifest;
             // The manifest is readable but names a session other than the folder it lies in.
             manifest.sessionId = std::string(32, '0');
             put(m, "session.json", manifest.json().encoded(true));
         }},
        {"missing manifest", [&](const Made& m) { fs::remove(m.clip.directory / "session.json"); }},
    };
    for (const Row& row : rows) {
        // Earlier rows end with their video discarded, so they count nowhere.
        fs::remove(sandbox / "moved.json");

        const Made made = record(1000);
        // Done while the folder is still intact, since booking needs the records that the next
        // line damages.
        clips.clipUploadAllocated(made.id, "u1");
        row.damage(made);
        // Listed after the damage, because the later comparison is about what the store removes
        // and not about what the damage did.
        const auto before = [&] {
            std::set<std::string> names;
            for (const auto& e : fs::directory_iterator(made.clip.directory))
                names.insert(e.path().filename());
            return names;
        }();

        EXPECT_TRUE(pendingIds().empty()) << row.name;
        // The video counts as unsent even when no usable manifest or record says whose it is.
        EXPECT_EQ(clips.localMedia(view("p-1", "ctx-1")).unsent, 1) << row.name;
        EnrollmentView withdrawn = view("p-1", "ctx-1");
        withdrawn.state = "withdrawn";
        withdrawn.receipt = Receipt{"r-1", 0, 0, 0, std::nullopt};
        // Closing, stopping and cleaning need usable records. They pass this folder by, and
        // afterReceipt still returns true because skipping is no failure.
        clips.observedEnrollment(withdrawn);
        clips.setSendStop("p-1", "ctx-1", "code_replaced");
        EXPECT_TRUE(clips.afterReceipt(withdrawn)) << row.name;
        EXPECT_TRUE(fs::exists(made.clip.recordingURL)) << row.name;

        // Offered only once the video is a day old; discarding removes the
        // video and leaves whatever records are there as they were.
        time->unix = 0;
        // Seen from time zero the video's own date lies in the future, so it does not count as a
        // day old.
        EXPECT_TRUE(clips.discardCandidates().empty()) << row.name;
        time->unix = farFutureUnixMs();
        ASSERT_EQ(clips.discardCandidates(), std::vector<std::string>{made.clip.sessionId})
            << row.name;
        EXPECT_TRUE(clips.discard({made.clip.sessionId})) << row.name;
        EXPECT_FALSE(fs::exists(made.clip.recordingURL)) << row.name;
        std::set<std::string> after;
        for (const auto& e : fs::directory_iterator(made.clip.directory))
            after.insert(e.path().filename());
        // Exactly one name is gone, the video's. The damaged records stay, whatever they are.
        EXPECT_EQ(after.size() + 1, before.size()) << row.name;
        EXPECT_EQ(clips.localMedia(view("p-1", "ctx-1")), MacClipStore::LocalMedia{}) << row.name;
        // Puts the clock back, so the next row makes and checks its recording under the fixture's
        // normal time.
        time->unix = 2'000'000'000'000;
    }
}

// The application may stop between any two writes of a recording's life; the
// next start must read each of those states for what it is.
TEST_F(ClipStoreTest, ACrashBetweenAnyTwoWritesLeavesAReadableState) {
    // The start below lies two days in the past for the store, so an unfinished recording is old
    // enough to be discarded as soon as it has a video.
    time->unix = farFutureUnixMs();
    const std::int64_t start = time->unix - 2 * dayMs;
    struct Step {
        std::string name;
        std::function<void(Made&)> act;
        // The fields from here on are what must be reported once the step's write is done: the
        // first three by a newly created MacClipStore, the last by the RecordingStore itself.
        std::size_t pending;
        MacClipStore::LocalMedia media;
        bool discardable;
        bool unfinished;
    };
    Made made{store.newClip(UUID::random()), "", {}};
    made.id = *RecordingStore::wireID(made.clip.sessionId);
    // Leftovers of killed writers never disturb a reader.
    sandbox.write(fs::relative(made.clip.directory, sandbox.path()).string() + "/" +
                      UUID::random().uppercaseString() + ".delivery",
                  "{\"schemaVer");
    sandbox.write(fs::relative(made.clip.directory, sandbox.path()).string() + "/" +
                      UUID::random().uppercaseString(),
                  "{\"sessio");
    // The steps add up: after the first, each act performs one more write on the same folder, so
    // its row describes a stop right after that write. Without a manifest the folder does not even
    // count as unfinished. Once a video lies beside an unfinished manifest, it counts as unsent
    // and can be discarded.
    const std::vector<Step> steps{
        {"folder made", [](Made&) {}, 0, {0, 0, false}, false, false},
        {"manifest written",
         [&](Made& m) {
             m.manifest = SessionManifest(m.clip.sessionId, "p-1", start, "recording", std::nullopt,
                                          0, 0, "recording.mp4", 0, "1.2.1");
             m.manifest.recordingContextId = "ctx-1";
             store.writeManifest(m.manifest, m.clip.directory);
         },
         0,
         {0, 0, false},
         false,
         true},
        {"record begun",
         [&](Made& m) {
             clips.begin(m.clip, RecordingBinding{"p-1", "ctx-1", false}, false);
         },
         0,
         {0, 0, false},
         false,
         true},
        {"video written", [&](Made& m) { writeVideo(m, 4096); }, 0, {1, 0, false}, true, true},
        {"manifest finished",
         [&](Made& m) {
             RecordingReport report;
             report.outputPath = m.clip.recordingURL.string();
             report.fileBytes = 4096;
             report.videoFramesAppended = 10;
             report.audioTrackCount = 2;
             // Finishing the manifest is the turning point: the same video goes from discardable
             // to pending, and the recording is no longer unfinished. The byte count in the report
             // matches the file written in the step before.
             m.manifest.finish(report, StopReason::userStop, 0, 0, start + 60'000, true);
             store.writeManifest(m.manifest, m.clip.directory);
         },
         1,
         {1, 0, false},
         false,
         false},
        {"upload allocated",
         [&](Made& m) { clips.clipUploadAllocated(m.id, "u1"); },
         1,
         {1, 0, false},
         false,
         false},
        {"uploaded",
         [&](Made& m) { clips.clipUploaded(m.id, completion(4096)); },
         0,
         {0, 0, false},
         false,
         false},
        {"clean-up asked, video not yet removed",
         [&](Made& m) {
             // Saves the request by hand and leaves the video alone, which is the state of a
             // clean-up stopped between its two steps. save takes an open folder descriptor, so
             // the folder is opened here first.
             MacDeliveryRecord r = recordOf(m);
             r.cleanupRequested = true;
             FileDescriptor folder(
                 ::open(m.clip.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
             MacClipStore::save(r, folder.get());
         },
         0,
         {0, 0, true},
         false,
         false},
    };
    for (Step step : steps) {
        step.act(made);
        // A new instance for each step, so that nothing held in memory can cover for a missing
        // write.
        MacClipStore nextStart(store, time, std::nullopt);
        EXPECT_EQ(nextStart.pendingClips("p-1").size(), step.pending) << step.name;
        EXPECT_EQ(nextStart.localMedia(view("p-1", "ctx-1")), step.media) << step.name;
        EXPECT_EQ(!nextStart.discardCandidates().empty(), step.discardable) << step.name;
        EXPECT_EQ(store.unfinishedClips().size(), step.unfinished ? 1u : 0u) << step.name;
    }
    // Finishes the interrupted clean-up: the open request of {0, 0, true} becomes one removed
    // video, {0, 1, false}.
    MacClipStore nextStart(store, time, std::nullopt);
    EXPECT_TRUE(nextStart.retryRequested());
    EXPECT_EQ(nextStart.localMedia(view("p-1", "ctx-1")), (MacClipStore::LocalMedia{0, 1, false}));
}

// A writer killed in the middle of a save leaves the earlier record or the
// new one, whole, and at most a temporary file that nothing reads.
TEST_F(ClipStoreTest, AKilledWriterNeverLeavesAHalfWrittenRecord) {
    const Made made = record(1000);
    for (int round = 0; round < 5; ++round) {
        const pid_t child = ::fork();
        // Has to hold before the kill below, since kill with -1 would signal every process the
        // user may signal.
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child has no way out of this loop, so it does not return into the test
            // framework; the parent's SIGKILL ends it. Alternating between a code of changing
            // length and none keeps the record's content and size moving from save to save.
            for (int n = 0;; ++n) {
                clips.setSendStop("p-1", "ctx-1",
                                  n % 2 == 0 ? std::optional<std::string>(std::string(n % 900, 'c'))
                                             : std::nullopt);
            }
        }
        // Sleeps of 20, 27, 34, 41 and 48 ms let the kill fall at different points of the child's
        // work.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + 7 * round));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        // Waiting for the child's end makes sure that it no longer writes when the file is read.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(
            MacDeliveryRecord::decode(test::Sandbox::read(made.clip.directory / "delivery.json")))
            << "round " << round;
        // Whichever record survived, the recording is still listed, since a send stop does not
        // take it off the pending list.
        EXPECT_EQ(pendingIds(), std::vector<std::string>{made.id}) << "round " << round;
    }
}

TEST_F(ClipStoreTest, BeginWritesTheFirstRecordOnce) {
    const Made made = record(1000);
    const MacDeliveryRecord first = recordOf(made);
    EXPECT_EQ(first.participationId, "p-1");
    EXPECT_EQ(first.recordingContextId, std::optional<std::string>("ctx-1"));
    EXPECT_FALSE(first.testMode);
    EXPECT_EQ(thrownCode([&] {
                  clips.begin(made.clip, RecordingBinding{"p-2", "x", false}, false);
              }),
              "fileWriteFileExists");
    // The refused second begin named another participation and context, so an overwrite would show
    // in this comparison.
    EXPECT_EQ(recordOf(made), first);
    struct stat st {};
    ASSERT_EQ(::stat((made.clip.directory / "delivery.json").c_str(), &st), 0);
    // Readable and writable by the owner alone; the mask drops the file type bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    RecordingStore::NewClip bad = made.clip;
    // Just the id is changed and the directory stays valid, so the refusal comes from the id
    // itself.
    bad.sessionId = "../escape";
    EXPECT_EQ(thrownCode([&] {
                  clips.begin(bad, RecordingBinding{"p-1", "x", false}, false);
              }),
              "fileReadInvalidFileName");

    // Test mode is kept only by the DEV build, and only the DEV build sends it.
    MacClipStore dev(store, time, std::string(BuildMetadata::devBundleId));
    for (MacClipStore* which : {&clips, &dev}) {
        const auto clip = store.newClip(UUID::random());
        // Both stores are asked for test mode; what ends up in the record depends on the bundle id
        // the store was built with.
        which->begin(clip, RecordingBinding{"p-t", "ctx", false}, true);
        EXPECT_EQ(MacDeliveryRecord::decode(test::Sandbox::read(clip.directory / "delivery.json"))
                      ->testMode,
                  which == &dev);
    }
}

TEST_F(ClipStoreTest, TheRootMustBeTheRealSessionsFolder) {
    // The same layout as the fixture's root except for the last folder name, which is enough for
    // begin to be refused.
    RecordingStore elsewhere(sandbox / "App" / "Recordings");
    MacClipStore misnamed(elsewhere, time, std::nullopt);
    const auto clip = elsewhere.newClip(UUID::random());
    EXPECT_EQ(thrownCode([&] {
                  misnamed.begin(clip, RecordingBinding{"p", "c", false}, false);
              }),
              "fileReadNoPermission");

    const Made made = record(1000);
    fs::rename(sandbox / "App", sandbox / "App.real");
    // The old path still leads to the same files, but now through a linked parent folder. Listing
    // answers with nothing, while booking reports an error.
    fs::create_directory_symlink(sandbox / "App.real", sandbox / "App");
    EXPECT_TRUE(pendingIds().empty());
    EXPECT_EQ(thrownCode([&] { clips.clipUploadAllocated(made.id, "u1"); }), "game_unsafe_path");
}

}  // namespace
}  // namespace tolvane
