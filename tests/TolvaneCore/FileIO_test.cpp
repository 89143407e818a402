/*
 * Exercises directory creation and atomic file replacement on the real file system, with a new
 * sandbox for each case. After a call the tests look at the target's content, its mode bits and
 * the names left in the folder, because a write with an explicit mode goes through a private
 * working folder that must be gone afterwards. Failures have to arrive as std::system_error with
 * the matching errno, and the earlier file has to stay whole. Process-wide settings need care: the
 * umask is put back before the checks, and the file-size limit is set only in a forked child.
 */
#include "TolvaneCore/Base/FileIO.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// Names in `folder` that start with the private working-folder prefix.
std::vector<std::string> privateLeftovers(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const auto name = entry.path().filename().string();
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // prefix test.
        if (name.rfind(".private-", 0) == 0) names.push_back(name);
    }
    return names;
}

std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename());
    // Directory iteration has no defined order, so the names are sorted to let two listings be
    // compared directly.
    std::sort(names.begin(), names.end());
    return names;
}

// lstat reports on a symbolic link itself instead of its target. The mask drops the file type and
// keeps the permission bits together with setuid, setgid and sticky, so a stray special bit also
// fails a comparison.
unsigned modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(FileIOEnsureDirectory, CreatesParentsKeepsExistingAndExcludesFromBackup) {
    test::Sandbox box;
    const auto folder = box / "a/b/c";
    FileIO::ensureDirectory(folder);
    EXPECT_TRUE(fs::is_directory(folder));
    // The parents created on the way must be as private as the folder that was asked for.
    EXPECT_EQ(modeOf(box / "a"), 0700u);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(test::Sandbox::read(folder / "CACHEDIR.TAG")
                  .rfind("Signature: 8a477f597d28d172789f06886806bc55", 0),
              0u);

    // A second call on an existing folder must succeed and leave its contents alone, so callers
    // may repeat it freely.
    box.write("a/b/c/kept.json", "{}");
    FileIO::ensureDirectory(folder);
    EXPECT_EQ(test::Sandbox::read(folder / "kept.json"), "{}");
}

TEST(FileIOEnsureDirectory, ThrowsWhenAParentIsAFile) {
    test::Sandbox box;
    box.write("plain", "x");
    try {
        FileIO::ensureDirectory(box / "plain/child");
        FAIL() << "no error";
    } catch (const std::system_error& e) {
        // Two error codes are equal only if value and category both match, so ENOTDIR reported in
        // another category would fail here.
        EXPECT_EQ(e.code(), std::error_code(ENOTDIR, std::generic_category()));
    }
    EXPECT_EQ(test::Sandbox::read(box / "plain"), "x");
}

TEST(FileIOPrivateWrite, ReplacesTheTargetOwnerOnlyAndLeavesNoWorkingFolder) {
    test::Sandbox box;
    const auto target = box / "record.json";
    box.write("record.json", "old");
    // The old file starts out wider than the requested mode, so the 0600 found below must come
    // from the call and not from the replaced file.
    fs::permissions(target, fs::perms(0644));

    FileIO::writeAtomically(std::string_view("new content"), target, 0600);
    EXPECT_EQ(test::Sandbox::read(target), "new content");
    EXPECT_EQ(modeOf(target), 0600u);
    EXPECT_TRUE(privateLeftovers(box.path()).empty());
    // The full listing also catches leftovers whose names lack the private prefix.
    EXPECT_EQ(entries(box.path()), std::vector<std::string>{"record.json"});
}

TEST(FileIOPrivateWrite, GivesExactBitsWhateverTheUmask) {
    test::Sandbox box;
    // A umask that strips everything must not loosen or block the working folder or the file.
    const mode_t old = ::umask(0777);
    // With this mask, files and folders are created with no permission bits at all. The requested
    // modes can come out right only if they are applied independently of the umask.
    FileIO::writeAtomically(std::string_view("x"), box / "a.json", 0600);
    FileIO::writeAtomically(std::string_view("y"), box / "b.json", 0640);
    ::umask(old);
    EXPECT_EQ(modeOf(box / "a.json"), 0600u);
    EXPECT_EQ(modeOf(box / "b.json"), 0640u);
    EXPECT_TRUE(privateLeftovers(box.path()).empty());
}

// Every failure leaves the earlier file whole, creates nothing and leaves no private folder.
TEST(FileIOPrivateWrite, FailuresLeaveTheEarlierFileAndNoWorkingFolder) {
    struct Row {
        const char* name;
        // Runs in the loop against that row's own sandbox, where it sets up the obstacle before
        // naming the target.
        std::function<fs::path(const test::Sandbox&)> arrange;  // returns the target
        int expectedErrno;
    };
    const std::vector<Row> rows = {
        {"parent missing", [](const test::Sandbox& b) { return b / "missing/record.json"; },
         ENOENT},
        {"parent is a file",
         [](const test::Sandbox& b) { return b.write("notafolder", "old") / "record.json"; },
         ENOTDIR},
        {"target is a folder",
         [](const test::Sandbox& b) {
             b.write("record.json/inside", "old");
             return b / "record.json";
         },
         EISDIR},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::Sandbox box;
        const auto target = row.arrange(box);
        // Taken after the obstacle is in place, so a difference later can only come from the
        // write.
        const auto before = entries(box.path());
        try {
            FileIO::writeAtomically(std::string_view("new"), target, 0600);
            // Unlike FAIL, this does not leave the test, so the leftover checks and the remaining
            // rows still run.
            ADD_FAILURE() << "no error";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::error_code(row.expectedErrno, std::generic_category()))
                << e.what();
        }
        EXPECT_EQ(entries(box.path()), before);
        // The walk is recursive because a leftover could sit inside the folder that blocks the
        // target, where the top-level listing would miss it. Every file the rows create holds
        // "old", so any other content means the write touched it.
        for (const auto& entry : fs::recursive_directory_iterator(box.path())) {
            EXPECT_NE(entry.path().filename().string().rfind(".private-", 0), 0u) << entry.path();
            if (entry.is_regular_file()) {
                EXPECT_EQ(test::Sandbox::read(entry.path()), "old");
            }
        }
    }
}

// A write cut short by the file-size limit (as a full volume would) fails with EFBIG; the
// earlier record survives and the working folder is gone. Run in a child: the limit is
// process-wide, and SIGXFSZ is ignored there so the write reports the error instead of killing.
TEST(FileIOPrivateWrite, ShortWriteKeepsTheEarlierFile) {
    test::Sandbox box;
    const auto target = box.write("record.json", "old record");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        // The 8192 bytes written below exceed this limit of 1024, so the write can store only the
        // beginning before it fails.
        const rlimit limit{1024, 1024};
        // The exit status is the child's only report: 0 for the expected error, 1 for another
        // system error, 2 for none, 3 if the limit could not be set and 4 for any other exception.
        // _exit skips destructors and exit handlers, so the child neither destroys its copy of the
        // sandbox nor flushes output buffers inherited from the parent.
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
        try {
            FileIO::writeAtomically(std::string(8192, 'x'), target, 0600);
        } catch (const std::system_error& e) {
            ::_exit(e.code() == std::error_code(EFBIG, std::generic_category()) ? 0 : 1);
        } catch (...) {
            ::_exit(4);
        }
        ::_exit(2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit status has meaning only after a normal exit, so a child killed by a signal must
    // stop the test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong error, 2: no error";
    EXPECT_EQ(test::Sandbox::read(target), "old record");
    EXPECT_TRUE(privateLeftovers(box.path()).empty());
}

TEST(FileIOPrivateWrite, ConcurrentWritersNeverMix) {
    test::Sandbox box;
    const auto target = box / "record.json";
    const std::string a(64 * 1024, 'a');
    const std::string b(64 * 1024, 'b');
    auto writer = [&](const std::string& text) {
        for (int i = 0; i < 20; ++i) FileIO::writeAtomically(text, target, 0600);
    };
    // std::thread copies its arguments unless they are wrapped in a reference. Both strings
    // outlive the threads, which are joined below.
    std::thread one(writer, std::cref(a));
    std::thread two(writer, std::cref(b));
    for (int i = 0; i < 50; ++i) {
        std::error_code ec;
        // Until the first write is finished there is no target to read. From then on, each read
        // must see one writer's complete text.
        if (!fs::exists(target, ec)) continue;
        const auto seen = test::Sandbox::read(target);
        EXPECT_TRUE(seen == a || seen == b)
            << "mixed or partial file of " << seen.size() << " bytes";
    }
    // Both writers must have ended before the leftover check, since a running write may rightly
    // have a working folder.
    one.join();
    two.join();
    EXPECT_TRUE(privateLeftovers(box.path()).empty());
}

TEST(FileIOWrite, ReplacesWithDefaultPermissionsAndLeavesNoTemporary) {
    test::Sandbox box;
    const auto target = box.write("state.json", "old");
    // Without a mode argument the result follows the umask, so a fixed one makes the expectation
    // independent of the environment: 0666 with 022 masked out is 0644.
    const mode_t old = ::umask(022);
    FileIO::writeAtomically(std::string_view("new"), target);
    ::umask(old);
    EXPECT_EQ(test::Sandbox::read(target), "new");
    EXPECT_EQ(modeOf(target), 0644u);
    EXPECT_EQ(entries(box.path()), std::vector<std::string>{"state.json"});

    // Writing does not create missing parents; that remains the job of ensureDirectory.
    EXPECT_THROW(FileIO::writeAtomically(std::string_view("x"), box / "missing/state.json"),
                 std::system_error);
}

}  // namespace
}  // namespace tolvane
