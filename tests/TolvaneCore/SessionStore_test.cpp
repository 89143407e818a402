// The mobile session store on a sandbox folder: names, modes, listing,
// recovery, release of uploaded media and removal that never follows a link.

#include "TolvaneCore/Recording/SessionStore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "TolvaneCore/Base/APIError.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// make() starts a record as "preparing", so the wanted state is set afterwards, without going
// through markStarted or markFinished. The recorder's finalized flag therefore stays unset.
SessionRecord record(const std::string& id, std::int64_t createdAt = 1,
                     const std::string& state = "completed") {
    SessionRecord r = SessionRecord::make(id, "p-1", "Heron", {}, std::nullopt, createdAt, 0,
                                          "ctx-1", "ios", "replaykit_broadcast");
    r.state = state;
    return r;
}

int modeOf(const fs::path& path) {
    struct stat st {};
    // lstat describes a link itself and not its target. The check is not fatal; on failure the
    // zeroed struct gives mode 0, which matches none of the expected modes.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return static_cast<int>(st.st_mode & 0777);
}

class SessionStoreTest : public ::testing::Test {
protected:
    // The session's folder must exist already, so call create() first: a stream does not make
    // folders, and a failed open would go unnoticed here. The temporary stream closes at the end
    // of the statement, so the bytes are in the file before the next store call.
    void writeFile(const std::string& id, const char* name, std::size_t bytes) {
        std::ofstream(store_.directory(id) / name) << std::string(bytes, 'x');
    }
    // Must stay above store_: members are built in declaration order, and the store's root path is
    // taken from the sandbox.
    test::Sandbox sandbox_;
    SessionStore store_{sandbox_ / "Sessions"};
};

TEST_F(SessionStoreTest, NamesAreCheckedBeforeAnyDiskAccess) {
    // The explicit length 3 keeps the embedded NUL; without it the string would end at "a", which
    // is an acceptable name. 129 characters is one over the limit, and 128 is accepted below.
    const std::vector<std::string> unsafe = {
        "", ".", "..", "a/b", "a\\b", std::string("a\0b", 3), std::string(129, 'a')};
    for (const std::string& id : unsafe) {
        EXPECT_FALSE(SessionStore::isSafeComponent(id)) << id;
        SessionRecord r = record("x");
        // Assigned directly so that the unsafe id reaches the store without passing through
        // make().
        r.sessionId = id;
        // The lambda turns the outcome into a string, so a save that wrongly succeeds shows up as
        // "saved" against "invalid_request". For the same ids load() returns nothing, while
        // update() and remove() throw.
        EXPECT_EQ(std::string(([&] {
                      try {
                          store_.save(r);
                      } catch (const APIError& e) {
                          return e.code;
                      }
                      return std::string("saved");
                  })()),
                  "invalid_request");
        EXPECT_FALSE(store_.load(id));
        EXPECT_THROW(store_.update(id, [](SessionRecord&) {}), APIError);
        EXPECT_THROW(store_.remove(id), APIError);
    }
    EXPECT_TRUE(SessionStore::isSafeComponent(std::string(128, 'a')));
    // Neither building the store nor the refused calls may create the root folder.
    EXPECT_FALSE(fs::exists(sandbox_ / "Sessions"));
}

TEST_F(SessionStoreTest, RecordsAreOwnerOnlyAndReadBackEqual) {
    const SessionRecord saved = record("s-1");
    store_.create(saved);
    EXPECT_EQ(store_.load("s-1"), saved);
    // On a file system that ignores letter case this path would open the folder of "s-1", so the
    // id inside the record has to be compared as well.
    EXPECT_FALSE(store_.load("S-1")) << "another letter case is another id";
    EXPECT_EQ(modeOf(store_.directory("s-1")), 0700);
    EXPECT_EQ(modeOf(store_.directory("s-1") / "session.json"), 0600);
    const std::string text = test::Sandbox::read(store_.directory("s-1") / "session.json");
    EXPECT_NE(text.find('\n'), std::string::npos) << "pretty-printed";

    const SessionRecord changed =
        store_.update("s-1", [](SessionRecord& r) { r.uploadId = "u-1"; });
    EXPECT_EQ(store_.load("s-1")->uploadId, "u-1");
    EXPECT_EQ(changed.uploadId, "u-1");

    // A folder whose record names another id is invisible.
    fs::create_directories(store_.directory("s-2"));
    fs::copy_file(store_.directory("s-1") / "session.json",
                  store_.directory("s-2") / "session.json");
    EXPECT_FALSE(store_.load("s-2"));
    EXPECT_THROW(store_.update("s-2", [](SessionRecord&) {}), APIError);
    EXPECT_EQ(store_.list().size(), 1u);
}

TEST_F(SessionStoreTest, ListingOrderAndTheParticipationsViews) {
    // Creation times are out of step with the order of creation, so the expected list, newest
    // first, can come only from sorting: 5, 4, 3, 2, 1, 0 gives e, d, a, c, b, f.
    store_.create(record("a", 3));
    store_.create(record("b", 1));
    store_.create(record("c", 2));
    SessionRecord blank = record("d", 4);
    blank.participationId = "  ";
    store_.create(blank);
    SessionRecord unfinished = record("e", 5, "interrupted");
    unfinished.activeDurationMs = 50;
    store_.create(unfinished);
    SessionRecord uploaded = record("f", 0);
    uploaded.uploadState = "uploaded";
    uploaded.activeDurationMs = -5;
    store_.create(uploaded);
    fs::create_directories(sandbox_ / "Sessions" / ".hidden");
    std::ofstream(sandbox_ / "Sessions" / "plain") << "x";
    // Points at a real session, so following it would reach the record of "a" a second time.
    fs::create_directory_symlink(store_.directory("a"), sandbox_ / "Sessions" / "linked");

    std::vector<std::string> order;
    for (const SessionRecord& r : store_.list()) order.push_back(r.sessionId);
    EXPECT_EQ(order, (std::vector<std::string>{"e", "d", "a", "c", "b", "f"}));

    std::vector<std::string> pending;
    for (const SessionRecord& r : store_.pendingUploads("p-1")) pending.push_back(r.sessionId);
    // "d" has a blank participation, "e" is interrupted without being finalized and "f" is already
    // uploaded. The rest keep the newest-first order of the listing.
    EXPECT_EQ(pending, (std::vector<std::string>{"a", "c", "b"}));

    store_.update("a", [](SessionRecord& r) { r.activeDurationMs = 1'000; });
    // Only the 1000 of "a" counts. The 50 of the unfinished "e" would make it 1050, and the -5 of
    // "f" would make it 995, so a negative time must not reduce the sum.
    EXPECT_EQ(store_.finalizedActiveMs("p-1"), 1'000);
}

TEST_F(SessionStoreTest, RecoveryRepairsWhatAnEndedProcessLeft) {
    SessionRecord running = record("running", 1, "recording");
    SessionRecord capturing = record("capturing", 2);
    capturing.gameAudio = GameAudioRecord{"capturing", std::nullopt, 3, std::nullopt, std::nullopt};
    SessionRecord merging = record("merging", 3);
    merging.gameAudio =
        GameAudioRecord{"pending_merge", std::nullopt, 3, std::nullopt, std::nullopt};
    SessionRecord uploading = record("uploading", 4);
    uploading.uploadState = "uploading";
    SessionRecord skipped = record("skipped", 5, "preparing");
    for (const SessionRecord& r : {running, capturing, merging, uploading, skipped}) {
        store_.create(r);
        writeFile(r.sessionId, "game.m4a", 4);
    }
    // The second argument names sessions to leave alone. Unfinished recordings and lost game audio
    // are repaired by this call, stopped uploads by the next one.
    store_.recoverInterrupted(777, {"skipped"});
    store_.recoverUploads(777);

    const SessionRecord recovered = *store_.load("running");
    EXPECT_EQ(recovered.state, "interrupted");
    EXPECT_EQ(recovered.reason, "process_ended_without_finalization");
    EXPECT_EQ(recovered.recorderFinalized, false);
    EXPECT_EQ(recovered.recoveredAtUnixMs, 777);

    const SessionRecord lostAudio = *store_.load("capturing");
    // Only the game audio is given up: its entry becomes "unavailable" and its file is deleted,
    // while the recording itself stays completed.
    EXPECT_EQ(lostAudio.state, "completed");
    EXPECT_EQ(lostAudio.gameAudio->status, "unavailable");
    EXPECT_EQ(lostAudio.gameAudio->reason, "capture_failed");
    EXPECT_FALSE(store_.gameAudioBytes("capturing"));

    // The whole record is compared, so even a recovery time stamped on it would fail. Its audio
    // file has to survive too, since the merge still needs it.
    EXPECT_EQ(*store_.load("merging"), merging)
        << "a finished recording awaiting its merge is untouched";
    EXPECT_EQ(store_.gameAudioBytes("merging"), 4);
    EXPECT_EQ(store_.load("skipped")->state, "preparing");
    EXPECT_EQ(store_.load("uploading")->uploadState, "paused");
    EXPECT_EQ(store_.load("uploading")->uploadError, "process_ended");

    // An empty set is not the same as no set: the first call leaves this argument out and repairs
    // "running", whereas a set limits the work to the ids it holds.
    store_.recoverInterrupted(888, {}, std::set<std::string>{});
    EXPECT_EQ(store_.load("skipped")->state, "preparing")
        << "an empty `only` set skips every record";
}

TEST_F(SessionStoreTest, ReleasingTheMediaOfUploadedRecordings) {
    SessionRecord notUploaded = record("n");
    SessionRecord gone = record("g");
    gone.uploadState = "uploaded";
    SessionRecord done = record("d");
    done.uploadState = "uploaded";
    for (const SessionRecord& r : {notUploaded, gone, done}) {
        store_.create(r);
        writeFile(r.sessionId, "game.m4a", 2);
    }
    // "g" gets no video on purpose; it stands for an uploaded session whose video file is already
    // gone.
    writeFile("n", "recording.mp4", 10);
    writeFile("d", "recording.mp4", 10);

    EXPECT_FALSE(store_.releaseUploadedVideo("n", 5));
    EXPECT_EQ(store_.videoBytes("n"), 10);
    EXPECT_EQ(*store_.load("n"), notUploaded);

    // False means that no video was deleted, not that nothing happened: the leftover game audio of
    // an uploaded session is still removed.
    EXPECT_FALSE(store_.releaseUploadedVideo("g", 5));
    EXPECT_FALSE(store_.gameAudioBytes("g"));

    EXPECT_TRUE(store_.releaseUploadedVideo("d", 5));
    EXPECT_FALSE(store_.videoBytes("d"));
    EXPECT_FALSE(store_.gameAudioBytes("d"));
    const SessionRecord released = *store_.load("d");
    EXPECT_EQ(released.localVideoDeleted, true);
    // The size is that of the file just deleted, so it has to be read before the removal. The 5
    // below is the time passed by the caller.
    EXPECT_EQ(released.localVideoBytes, 10);
    EXPECT_EQ(released.localVideoDeletedAtUnixMs, 5);
}

TEST_F(SessionStoreTest, RemovalNeverFollowsALink) {
    EXPECT_NO_THROW(store_.remove("missing")) << "no root yet";
    store_.create(record("s-1"));
    writeFile("s-1", "recording.mp4", 3);
    // A folder with a file in it makes the removal recursive; deleting just the direct files would
    // leave the session's folder behind.
    fs::create_directories(store_.directory("s-1") / "nested");
    std::ofstream(store_.directory("s-1") / "nested" / "f") << "x";

    const fs::path outside = sandbox_ / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "keep") << "precious";
    fs::create_directory_symlink(outside, sandbox_ / "Sessions" / "evil");
    try {
        store_.remove("evil");
        // Reached only if remove() returns normally, which would otherwise let the test pass
        // without an error to check.
        ADD_FAILURE() << "a link was accepted";
    } catch (const APIError& error) {
        EXPECT_EQ(error.code, "invalid_request");
    }
    EXPECT_TRUE(fs::exists(outside / "keep"));
    // The refusal leaves the link in place as well as its target, so a refused removal changes
    // nothing on disk.
    EXPECT_TRUE(fs::is_symlink(sandbox_ / "Sessions" / "evil"));

    // A link inside a recording's folder is removed as a link, not followed.
    fs::create_directory_symlink(outside, store_.directory("s-1") / "inner");
    store_.remove("s-1");
    EXPECT_FALSE(fs::exists(store_.directory("s-1")));
    EXPECT_TRUE(fs::exists(outside / "keep"));
    // Removing a session that is already gone is not an error, so a caller can repeat the call.
    EXPECT_NO_THROW(store_.remove("s-1"));
}

}  // namespace
}  // namespace tolvane
