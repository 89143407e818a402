/*
 * Exercises the store that keeps one folder per recording on disk, using real files in a sandbox
 * and, in the last test, real child processes. newClip prepares the private root and makes a
 * folder named after a UUID; writeManifest puts session.json into it, and manifest, clips and
 * unfinishedClips read the state back. Between these calls the tests damage, link or replace
 * entries. They hold the store to three rules: its folders are private, a link in place of an
 * expected entry is refused, and a manifest is replaced whole or not at all.
 */
#include "TolvaneMacCore/Recording/RecordingStore.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "HostKit/Crypto/UUID.hpp"
#include "HostKit/Files/BackupExclusion.hpp"
#include "TolvaneMacCore/Base/FileError.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace fs = std::filesystem;
namespace {

// The status "recording" marks the clip as unfinished until finish() changes it, and
// startedAtUnixMs decides its place in the listing.
SessionManifest manifestFor(const RecordingStore::NewClip& clip, std::int64_t startedAtUnixMs) {
    return SessionManifest(clip.sessionId, "p-1", startedAtUnixMs, "recording", std::nullopt, 0, 0,
                           std::string(RecordingStore::recordingName), 0, "1.2.1");
}

// Returns the code of the FileError that f throws; another exception type passes through and fails
// the test. If nothing is thrown the failure is recorded, and the code returned is one that no
// caller here expects, so the comparison fails too.
FileErrorCode thrownCode(const std::function<void()>& f) {
    try {
        f();
    } catch (const FileError& error) {
        return error.code;
    }
    ADD_FAILURE() << "no FileError thrown";
    return FileErrorCode::fileWriteFileExists;
}

// A set, because directory_iterator gives entries in no fixed order. Hidden files are included, so
// the markers show up.
std::set<std::string> names(const fs::path& folder) {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder))
        found.insert(entry.path().filename().string());
    return found;
}

// lstat looks at the entry itself, so a link in place of a folder does not pass with its target's
// mode. The mask also keeps setuid, setgid and sticky, so a result of 0700 means that none of
// those is set.
mode_t modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The sandbox has to be declared before the store: members are initialised in this order, and the
// store's path is built from the sandbox.
struct RecordingStoreTest : ::testing::Test {
    test::Sandbox sandbox;
    RecordingStore store{sandbox / "App" / "Sessions"};
};

TEST(RecordingStoreNames, FolderNamesAndWireIds) {
    const std::string good = "0123456789abcdef0123456789abcdef";
    EXPECT_TRUE(RecordingStore::isSessionFolderName(good));
    // One upper-case letter, 31 characters, 33 characters, a letter outside hex, and the name of
    // the marker that lies beside the clip folders.
    for (const std::string& bad :
         {std::string("0123456789abcdeF0123456789abcdef"), good.substr(1), good + "0",
          std::string("0123456789abcdeg0123456789abcdef"), std::string(".metadata_never_index")}) {
        EXPECT_FALSE(RecordingStore::isSessionFolderName(bad)) << bad;
        EXPECT_FALSE(RecordingStore::wireID(bad).has_value()) << bad;
    }
    EXPECT_EQ(RecordingStore::wireID(good),
              std::optional<std::string>("01234567-89ab-cdef-0123-456789abcdef"));
    EXPECT_FALSE(RecordingStore::wireID("01234567-89ab-cdef-0123-456789abcdef").has_value());

    const UUID id = UUID::random();
    std::string name = id.string();
    // A folder name is the UUID text without its dashes, and wireID has to put them back.
    name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
    EXPECT_EQ(RecordingStore::wireID(name), id.string());
}

TEST_F(RecordingStoreTest, ARecordingFromStartToFinish) {
    const UUID id = UUID::random();
    const auto clip = store.newClip(id);
    EXPECT_EQ(RecordingStore::wireID(clip.sessionId), id.string());
    EXPECT_EQ(clip.directory, store.privateRoot() / clip.sessionId);
    EXPECT_EQ(clip.recordingURL, clip.directory / "recording.mp4");
    EXPECT_FALSE(fs::exists(clip.recordingURL));  // the capture writes it
    EXPECT_EQ(modeOf(store.privateRoot()), 0700u);
    EXPECT_EQ(modeOf(clip.directory), 0700u);
    // An empty file of this name tells Spotlight on macOS not to index the folder.
    EXPECT_EQ(fs::file_size(store.privateRoot() / ".metadata_never_index"), 0u);
    EXPECT_TRUE(BackupExclusion::isExcluded(store.privateRoot()));

    SessionManifest manifest = manifestFor(clip, 1000);
    store.writeManifest(manifest, clip.directory);
    // After a completed write the folder holds the manifest alone, with no temporary file beside
    // it.
    EXPECT_EQ(names(clip.directory), std::set<std::string>{"session.json"});
    EXPECT_EQ(modeOf(clip.directory / "session.json"), 0600u);
    EXPECT_EQ(store.manifest(clip.directory), manifest);
    EXPECT_EQ(store.unfinishedClips(), std::vector<fs::path>{clip.directory});

    RecordingReport report;
    report.outputPath = clip.recordingURL.string();
    report.fileBytes = 10;
    report.videoFramesAppended = 5;
    report.audioTrackCount = 2;
    // This changes the object in memory; on disk the clip stays unfinished until the manifest is
    // written again.
    manifest.finish(report, StopReason::userStop, 0, 0, 2000, true);
    store.writeManifest(manifest, clip.directory);
    EXPECT_EQ(store.manifest(clip.directory)->status, "completed");
    EXPECT_TRUE(store.unfinishedClips().empty());

    // A second clip leaves one marker in the root; a taken name fails.
    store.newClip(UUID::random());
    // The folder for this id exists already, so the call has to fail and not hand out the earlier
    // clip's folder again.
    EXPECT_EQ(thrownCode([&] { store.newClip(id); }), FileErrorCode::fileWriteNoPermission);
    std::set<std::string> rootNames = names(store.privateRoot());
    EXPECT_EQ(rootNames.count(".metadata_never_index"), 1u);
}

TEST_F(RecordingStoreTest, InterruptedRecordingStaysListedAsNotCompleted) {
    const auto clip = store.newClip(UUID::random());
    SessionManifest manifest = manifestFor(clip, 1000);
    RecordingReport report;
    report.fileErrors = {"finalized file has no readable video track"};
    // The last argument says that the recorder did not finalise the file; with appExited this
    // gives "interrupted". The clip must still be listed, so callers have to look at the status.
    manifest.finish(report, StopReason::appExited, 0, 0, 2000, false);
    store.writeManifest(manifest, clip.directory);
    const auto clips = store.clips();
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0].manifest.status, "interrupted");
    EXPECT_EQ(clips[0].manifest.recorderFinalized, false);
}

TEST_F(RecordingStoreTest, ListsReadableClipsOldestFirst) {
    std::vector<RecordingStore::NewClip> made;
    // The start times are out of order and hold one tie, so creation order cannot pass for sorted
    // order.
    for (std::int64_t start : {3000, 1000, 2000, 2000}) {
        made.push_back(store.newClip(UUID::random()));
        store.writeManifest(manifestFor(made.back(), start), made.back().directory);
    }
    // Not clips: no manifest, a file with a clip name, a damaged manifest,
    // upper-case hex, other names.
    store.newClip(UUID::random());
    sandbox.write("App/Sessions/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "not a folder");
    const auto damaged = store.newClip(UUID::random());
    // The JSON breaks off after a key. clips() has to skip this folder and still return the
    // others.
    sandbox.write("App/Sessions/" + damaged.sessionId + "/session.json", "{\"status\":");
    fs::create_directory(store.privateRoot() / "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");

    const auto clips = store.clips();
    ASSERT_EQ(clips.size(), 4u);
    EXPECT_EQ(clips[0].directory, made[1].directory);
    EXPECT_EQ(clips[3].directory, made[0].directory);
    // The two 2000 ms clips keep the order in which the folder lists them.
    std::vector<fs::path> listed;
    // Clips with equal start times stay in listing order. That order is unspecified, so the
    // expected one is read from the folder and not written down.
    for (const auto& entry : fs::directory_iterator(store.privateRoot())) {
        if (entry.path() == made[2].directory || entry.path() == made[3].directory)
            listed.push_back(entry.path());
    }
    EXPECT_EQ((std::vector<fs::path>{clips[1].directory, clips[2].directory}), listed);
}

TEST_F(RecordingStoreTest, WritingIntoAMissingFolderFailsAndLeavesNothing) {
    // Passing true creates the root; the checks below rely on it being there and empty.
    store.validateRoot(true);
    const fs::path missing = store.privateRoot() / "0123456789abcdef0123456789abcdef";
    EXPECT_EQ(thrownCode([&] { store.writeManifest(SessionManifest{}, missing); }),
              FileErrorCode::fileWriteUnknown);
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_TRUE(names(store.privateRoot()).empty());
}

TEST_F(RecordingStoreTest, RecordsThatAreNotPlainFilesAreNotRead) {
    const auto clip = store.newClip(UUID::random());
    const SessionManifest manifest = manifestFor(clip, 1000);
    store.writeManifest(manifest, clip.directory);
    const fs::path real = clip.directory / "session.json";
    const fs::path elsewhere = sandbox / "elsewhere.json";
    // A complete valid copy, so a reader that followed the link would succeed. The refusal has to
    // come from the kind of entry, not from its content.
    fs::copy_file(real, elsewhere);

    struct Row {
        std::string name;
        std::function<void()> plant;
    };
    // The hard link is a regular file with valid content; what sets it apart is a link count of 2.
    // Opening a fifo for reading waits for a writer unless it is opened non-blocking, so a plain
    // open would hang the test here.
    const std::vector<Row> rows{
        {"symbolic link", [&] { fs::create_symlink(elsewhere, real); }},
        {"hard link", [&] { fs::create_hard_link(elsewhere, real); }},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(real.c_str(), 0600), 0); }},
        {"directory", [&] { fs::create_directory(real); }},
        {"over 64 KiB",
         [&] {
             std::string big = manifest.json().encoded(true);
             // The blanks go in before the closing brace, so the text is still valid JSON and its
             // size alone is the reason to refuse it.
             big.insert(big.size() - 1, std::string(65'536, ' '));
             sandbox.write(fs::relative(real, sandbox.path()).string(), big);
         }},
        {"empty", [&] { sandbox.write(fs::relative(real, sandbox.path()).string(), ""); }},
    };
    for (const Row& row : rows) {
        // Clears the entry of the row before. remove_all handles files, links and directories and
        // does not follow a link, so elsewhere.json survives.
        fs::remove_all(real);
        row.plant();
        EXPECT_FALSE(store.manifest(clip.directory).has_value()) << row.name;
        EXPECT_TRUE(store.clips().empty()) << row.name;
    }
    // Exactly 64 KiB is still a record.
    fs::remove_all(real);
    std::string padded = manifest.json().encoded(true);
    // Fills up to 65,536 bytes: a text of 300 bytes would get 65,236 blanks.
    padded.insert(padded.size() - 1, std::string(65'536 - padded.size(), ' '));
    sandbox.write(fs::relative(real, sandbox.path()).string(), padded);
    EXPECT_EQ(store.manifest(clip.directory), manifest);
}

TEST_F(RecordingStoreTest, LinksOnTheWayToTheRootAreRefused) {
    // A link in place of the Sessions folder itself.
    fs::create_directories(sandbox / "real");
    fs::create_directories(sandbox / "App");
    fs::create_directory_symlink(sandbox / "real", sandbox / "App" / "Sessions");
    EXPECT_EQ(thrownCode([&] { store.newClip(UUID::random()); }),
              FileErrorCode::fileWriteNoPermission);
    EXPECT_EQ(thrownCode([&] { store.validateRoot(false); }), FileErrorCode::fileWriteNoPermission);
    // The refusal comes before the first write, so nothing reaches the link's target. Listing
    // reports no clips and does not throw.
    EXPECT_TRUE(fs::is_empty(sandbox / "real"));
    EXPECT_TRUE(store.clips().empty());

    // A link swapped in above the root after the store resolved its path.
    fs::remove(sandbox / "App" / "Sessions");
    // App becomes a link to its own moved folder, so the path still leads to a real place, and it
    // is the link itself that must be noticed.
    fs::rename(sandbox / "App", sandbox / "App.moved");
    fs::create_directory_symlink(sandbox / "App.moved", sandbox / "App");
    EXPECT_EQ(thrownCode([&] { store.newClip(UUID::random()); }),
              FileErrorCode::fileWriteNoPermission);
}

TEST_F(RecordingStoreTest, AHomeBehindALinkIsResolvedOnce) {
    fs::create_directories(sandbox / "disk" / "home");
    fs::create_directory_symlink(sandbox / "disk" / "home", sandbox / "home");
    // This link exists before the store is built, so the constructor resolves it and the store
    // keeps the real path. App and Sessions do not exist yet and are added to the resolved part as
    // they stand.
    const RecordingStore linked(sandbox / "home" / "App" / "Sessions");
    // The sandbox path goes through canonical() too, because temporary folders on macOS can lie
    // behind a link, as /tmp does.
    EXPECT_EQ(linked.privateRoot(),
              fs::canonical(sandbox.path()) / "disk" / "home" / "App" / "Sessions");
    const auto clip = linked.newClip(UUID::random());
    linked.writeManifest(manifestFor(clip, 5), clip.directory);
    EXPECT_EQ(linked.clips().size(), 1u);
    EXPECT_TRUE(fs::exists(sandbox / "disk" / "home" / "App" / "Sessions" / clip.sessionId /
                           "session.json"));
}

TEST_F(RecordingStoreTest, AMarkerThatIsALinkStopsTheClipBeforeItsFolder) {
    store.validateRoot(true);
    fs::create_symlink(sandbox / "target", store.privateRoot() / ".metadata_never_index");
    const UUID id = UUID::random();
    // The names expected below show the order in newClip: the root, CACHEDIR.TAG, the marker, and
    // the clip folder last, so failing at the marker leaves no clip folder behind. The target must
    // not appear either, since creating the marker through the link would write outside the root.
    EXPECT_EQ(thrownCode([&] { store.newClip(id); }), FileErrorCode::fileWriteNoPermission);
    EXPECT_FALSE(fs::exists(sandbox / "target"));
    EXPECT_EQ(names(store.privateRoot()),
              (std::set<std::string>{".metadata_never_index", "CACHEDIR.TAG"}));

    fs::remove(store.privateRoot() / ".metadata_never_index");
    ASSERT_EQ(::mkfifo((store.privateRoot() / ".metadata_never_index").c_str(), 0600), 0);
    EXPECT_EQ(thrownCode([&] { store.newClip(id); }), FileErrorCode::fileWriteNoPermission);
}

TEST_F(RecordingStoreTest, ARootThatIsNotPrivateBecomesPrivateAtTheNextClip) {
    fs::create_directories(store.privateRoot());
    fs::permissions(store.privateRoot(), fs::perms(0755));
    store.validateRoot(false);
    EXPECT_EQ(modeOf(store.privateRoot()), 0755u);  // checking changes nothing
    // newClip tightens the mode of a root that exists already, so a folder made with wider rights
    // does not keep them.
    store.newClip(UUID::random());
    EXPECT_EQ(modeOf(store.privateRoot()), 0700u);
}

// A writer killed at any moment leaves either the earlier manifest or the
// new one, never a partial file, and its temporary file does not disturb
// the listing.
TEST_F(RecordingStoreTest, AKilledWriterNeverLeavesAHalfWrittenManifest) {
    const auto clip = store.newClip(UUID::random());
    // There has to be a manifest before the first fork, or a kill before the child's first write
    // would leave none to read.
    store.writeManifest(manifestFor(clip, 0), clip.directory);
    for (int round = 0; round < 5; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child stays in this loop until it is killed. Leaving through _exit on an error
            // skips destructors, such as that of the sandbox the parent still uses, and keeps the
            // child out of the rest of the test.
            for (std::int64_t n = 1;; ++n) {
                SessionManifest m = manifestFor(clip, n);
                // The length runs up to 3,999 and starts over at 0, so manifests differ in size
                // and overwriting one in place could leave parts of two.
                m.appVersion = std::string(static_cast<std::size_t>(n % 4000), 'v');
                try {
                    store.writeManifest(m, clip.directory);
                } catch (...) {
                    ::_exit(3);
                }
            }
        }
        // Waits 20, 27, 34, 41 and 48 ms, so the kills can land at different points of a write.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + 7 * round));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own";
        const auto read = store.manifest(clip.directory);
        ASSERT_TRUE(read.has_value()) << "round " << round;
        EXPECT_EQ(read->sessionId, clip.sessionId);
        ASSERT_EQ(store.clips().size(), 1u);
    }
    // Only the manifest and at most one leftover temporary file per kill.
    for (const std::string& name : names(clip.directory)) {
        // A leftover temporary file is expected to have a UUID as its name; another name fails the
        // test.
        EXPECT_TRUE(name == "session.json" || UUID::parse(name).has_value()) << name;
    }
    // The leftovers must not stand in the way of a later write.
    store.writeManifest(manifestFor(clip, 99), clip.directory);
    EXPECT_EQ(store.manifest(clip.directory)->startedAtUnixMs, 99);
}

}  // namespace
}  // namespace tolvane
