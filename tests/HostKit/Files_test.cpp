/*
 * Checks the descriptor-based file helpers, the backup tag and the atomic writer against a real
 * file system, each test in a sandbox folder of its own. Most tests open the sandbox once and pass
 * that descriptor with a bare name, so the name itself is what gets resolved, and links are where
 * that matters most. Failures are compared by exact error code, while expected outcomes such as an
 * absent entry come back as false or an empty result. Several tests also check what must stay
 * untouched: link targets, read offsets and existing tags.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "HostKit/Files/AtomicFile.hpp"
#include "HostKit/Files/BackupExclusion.hpp"
#include "HostKit/Files/PosixFiles.hpp"
#include "tests/support/ForkedAnswer.hpp"
#include "tests/support/Sandbox.hpp"
#include "tests/support/SystemErrorOf.hpp"

namespace tolvane {
namespace {

using test::systemErrorOf;

namespace fs = std::filesystem;

// Error codes are equal only if category and number both match, so the generic category is part of
// what the tests expect.
std::error_code posix(int e) { return {e, std::generic_category()}; }

TEST(PosixFiles, NeverFollowsALinkByName) {
    test::Sandbox box;
    box.write("outside/secret", "keep");
    fs::create_directory_symlink(box / "outside", box / "link");
    fs::create_symlink(box / "outside/secret", box / "filelink");
    const auto dir = PosixFiles::openDirectory(box.path());

    // Both codes amount to a refusal: the entry is a link that may not be followed, or it is not a
    // directory.
    const auto linkError = systemErrorOf([&] { PosixFiles::openDirectoryAt(dir.get(), "link"); });
    EXPECT_TRUE(linkError == posix(ELOOP) || linkError == posix(ENOTDIR)) << linkError.message();
    EXPECT_EQ(systemErrorOf([&] { PosixFiles::openFileAt(dir.get(), "filelink"); }), posix(ELOOP));
    // Exclusive creation fails on any existing name, a link included, so nothing is created or
    // emptied behind it.
    EXPECT_EQ(systemErrorOf([&] { PosixFiles::createFileAt(dir.get(), "filelink", 0600); }),
              posix(EEXIST));

    // Removing a tree that holds a link removes the link, never what it points at.
    box.write("tree/sub/file", "x");
    // A removal that walked through this link would delete outside/secret, which is read back
    // below.
    fs::create_directory_symlink(box / "outside", box / "tree/sub/escape");
    PosixFiles::removeTreeAt(dir.get(), "tree");
    EXPECT_FALSE(fs::exists(box / "tree"));
    EXPECT_EQ(test::Sandbox::read(box / "outside/secret"), "keep");
    // Removing an absent tree is not an error, so cleanup can be repeated.
    PosixFiles::removeTreeAt(dir.get(), "tree");  // already gone: fine
}

TEST(PosixFiles, MakeDirectoriesSetsExactModesAndStopsAtFiles) {
    test::Sandbox box;
    // With this mask a plain mkdir asked for 0750 would give 0700, so the check below passes only
    // if the mode is set regardless of the mask. The mask belongs to the whole process and is put
    // back at once.
    const mode_t old = ::umask(0077);
    PosixFiles::makeDirectories(box / "a/b/c/", 0750);
    ::umask(old);
    for (const auto* p : {"a", "a/b", "a/b/c"}) {
        struct stat st {};
        ASSERT_EQ(::stat((box / p).c_str(), &st), 0);
        // 07777 drops the file type bits and keeps the permission, set-id and sticky bits, so an
        // extra bit would fail too.
        EXPECT_EQ(st.st_mode & 07777, 0750u) << p;
    }
    PosixFiles::makeDirectories(box / "a/b", 0700);  // existing: no error, mode untouched
    box.write("file", "x");
    // A plain file is refused both as the last component and, below, in the middle of the path.
    EXPECT_EQ(systemErrorOf([&] { PosixFiles::makeDirectories(box / "file", 0700); }),
              posix(ENOTDIR));
    EXPECT_EQ(systemErrorOf([&] { PosixFiles::makeDirectories(box / "file/x", 0700); }),
              posix(ENOTDIR));
}

TEST(PosixFiles, ExchangeSwapsOrSaysItCannot) {
    test::Sandbox box;
    box.write("one", "1");
    box.write("two/inside", "2");
    const auto dir = PosixFiles::openDirectory(box.path());
    // False means that the exchange is not available here, and then nothing may have moved. The
    // two entries differ in kind on purpose: after a swap "two" is the file and "one" the folder.
    if (PosixFiles::exchangeAt(dir.get(), "one", dir.get(), "two")) {
        EXPECT_EQ(test::Sandbox::read(box / "two"), "1");
        EXPECT_EQ(test::Sandbox::read(box / "one/inside"), "2");
    } else {
        EXPECT_EQ(test::Sandbox::read(box / "one"), "1");
    }
    // A missing entry is a real error and throws, so callers can tell it from the false that means
    // unsupported.
    EXPECT_EQ(systemErrorOf([&] { PosixFiles::exchangeAt(dir.get(), "absent", dir.get(), "one"); }),
              posix(ENOENT));
}

TEST(PosixFiles, WritesAndReadsThroughDescriptors) {
    test::Sandbox box;
    const auto dir = PosixFiles::openDirectory(box.path());
    // 307200 bytes, enough that a helper working in smaller pieces has to loop to move them all.
    const std::string big(300 * 1024, 'z');
    {
        auto fd = PosixFiles::createFileAt(dir.get(), "f", 0600);
        PosixFiles::writeAll(fd.get(), big);
        PosixFiles::syncFile(fd.get());
    }
    auto fd = PosixFiles::openFileAt(dir.get(), "f");
    EXPECT_EQ(PosixFiles::readAll(fd.get()), big);
    // Close-on-exec keeps the descriptor from leaking into programs that this process starts.
    EXPECT_TRUE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_FALSE(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK) << "the file itself reads as usual";
    // The system lets a directory be opened for reading, so the helper has to look at the kind of
    // entry itself to refuse it.
    EXPECT_EQ(systemErrorOf([&] { PosixFiles::openFileAt(dir.get(), "."); }), posix(EISDIR));
}

TEST(PosixFiles, ListsThroughAFreshDescriptor) {
    test::Sandbox box;
    box.write("d/a", "");
    box.write("d/b/c", "");
    const auto dir = PosixFiles::openDirectory(box / "d");
    for (int pass = 0; pass < 2; ++pass) {  // the second listing starts from the top again
        auto names = PosixFiles::list(dir.get());
        // Directory order is unspecified, so the names are sorted before comparing. Only direct
        // entries count: "c" inside "b" does not appear, nor do "." and "..".
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
    }
    // A duplicated descriptor would share its position with the caller's, and listing through it
    // would move both.
    EXPECT_EQ(::lseek(dir.get(), 0, SEEK_CUR), 0) << "the caller's position is left alone";
    const auto file = PosixFiles::openFileAt(dir.get(), "a");
    EXPECT_EQ(systemErrorOf([&] { PosixFiles::list(file.get()); }), posix(ENOTDIR));
}

TEST(PosixFiles, StatusDescribesTheEntryItself) {
    test::Sandbox box;
    box.write("f", "12345");
    fs::create_symlink(box / "f", box / "link");
    // A second name for the same file raises the link count to 2; the symbolic link above does not
    // count.
    fs::create_hard_link(box / "f", box / "second");
    const auto dir = PosixFiles::openDirectory(box.path());

    const auto viaName = PosixFiles::statusAt(dir.get(), "f");
    ASSERT_TRUE(viaName);
    EXPECT_TRUE(viaName->isRegular());
    EXPECT_EQ(viaName->sizeBytes, 5);
    EXPECT_EQ(viaName->linkCount, 2u);
    // The descriptor, the name and the followed link all lead to one file, so the whole status
    // must be equal, not just the size.
    EXPECT_EQ(PosixFiles::status(PosixFiles::openFileAt(dir.get(), "f").get()), *viaName);
    EXPECT_EQ(PosixFiles::status(box / "link"), viaName) << "a path follows the link";
    // Unlike the path form above, a lookup by name describes the link and not its target.
    EXPECT_EQ(PosixFiles::statusAt(dir.get(), "link")->kind, FileStatus::Kind::symbolicLink);
    EXPECT_TRUE(PosixFiles::statusAt(dir.get(), ".")->isDirectory());
    EXPECT_EQ(PosixFiles::statusAt(dir.get(), "absent"), std::nullopt);
    EXPECT_EQ(PosixFiles::status(box / "absent"), std::nullopt);
    // Only plain absence gives an empty result. Here "f" is a file used as a folder, which is an
    // error and throws.
    EXPECT_EQ(systemErrorOf([&] { PosixFiles::statusAt(dir.get(), "f/x"); }), posix(ENOTDIR));
}

TEST(PosixFiles, FullReadsAreShortOnlyAtTheEnd) {
    test::Sandbox box;
    const auto path = box.write("data", "0123456789");
    const auto fd = PosixFiles::openFile(path);
    std::vector<std::uint8_t> three(3);
    // Reads three bytes from offset 2, "234". From offset 6 only 6, 7, 8 and 9 are left, so a
    // 20-byte buffer gets 4, and past the end the count is 0.
    EXPECT_EQ(PosixFiles::readFullyAt(fd.get(), 2, three), 3u);
    EXPECT_EQ(std::string(three.begin(), three.end()), "234");
    std::vector<std::uint8_t> many(20);
    EXPECT_EQ(PosixFiles::readFullyAt(fd.get(), 6, many), 4u);
    EXPECT_EQ(PosixFiles::readFullyAt(fd.get(), 99, many), 0u);
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0) << "positional reads leave the offset alone";
    // These reads do move the offset: 3 bytes, then the remaining 7 of 10, then 0 at the end.
    EXPECT_EQ(PosixFiles::readFully(fd.get(), three), 3u);
    EXPECT_EQ(PosixFiles::readFully(fd.get(), many), 7u);
    EXPECT_EQ(PosixFiles::readFully(fd.get(), many), 0u);
}

TEST(PosixFiles, OpeningAFifoNeverWaitsForItsWriter) {
    test::Sandbox box;
    ASSERT_EQ(::mkfifo((box / "fifo").c_str(), 0600), 0);
    const auto dir = PosixFiles::openDirectory(box.path());
    // With no reader a blocking open for writing would hang; this one fails at once.
    EXPECT_EQ(systemErrorOf([&] { PosixFiles::openOrCreateFileAt(dir.get(), "fifo", 0600); }),
              posix(ENXIO));
    // A blocking open would hang here until a writer came.
    const auto fd = PosixFiles::openExistingAt(dir.get(), "fifo", PosixFiles::Access::read);
    // A FIFO is neither file, folder nor link, so it is reported as other.
    EXPECT_EQ(PosixFiles::status(fd.get()).kind, FileStatus::Kind::other);
    // Opening it as a regular file is refused at once; asked in a forked copy, so that an open
    // that waits fails the test instead of hanging it.
    const auto openedAsFile = test::forkedAnswer([&] {
        try {
            PosixFiles::openFileAt(dir.get(), "fifo");
            return std::string("opened");
        } catch (const std::system_error& error) {
            return std::to_string(error.code().value());
        }
    });
    EXPECT_EQ(openedAsFile, std::to_string(EINVAL)) << "no answer: the open waited";
    fs::create_symlink(box / "fifo", box / "link");
    EXPECT_EQ(systemErrorOf(
                  [&] { PosixFiles::openExistingAt(dir.get(), "link", PosixFiles::Access::read); }),
              posix(ELOOP));
}

TEST(PosixFiles, RemovesRenamesAndLocksByName) {
    test::Sandbox box;
    box.write("a", "1");
    box.write("b", "2");
    fs::create_directory(box / "empty");
    const auto dir = PosixFiles::openDirectory(box.path());

    // Both names must survive the refusal: "a" is renamed next and "b" is removed further down.
    EXPECT_EQ(systemErrorOf([&] { PosixFiles::renameNoReplaceAt(dir.get(), "a", dir.get(), "b"); }),
              posix(EEXIST));
    PosixFiles::renameNoReplaceAt(dir.get(), "a", dir.get(), "c");
    EXPECT_EQ(test::Sandbox::read(box / "c"), "1");

    // The result says whether there was anything to remove, so a second call gives false instead
    // of throwing.
    EXPECT_TRUE(PosixFiles::removeFileAt(dir.get(), "c"));
    EXPECT_FALSE(PosixFiles::removeFileAt(dir.get(), "c"));
    // Files and folders have separate calls; this one refuses a folder even when it is empty.
    EXPECT_EQ(systemErrorOf([&] { PosixFiles::removeFileAt(dir.get(), "empty"); }), posix(EISDIR));
    EXPECT_TRUE(PosixFiles::removeDirectoryAt(dir.get(), "empty"));
    EXPECT_FALSE(PosixFiles::removeDirectoryAt(dir.get(), "empty"));
    EXPECT_TRUE(PosixFiles::removeFile(box / "b"));
    EXPECT_FALSE(PosixFiles::removeFile(box / "b"));

    const auto lease =
        PosixFiles::createFileAt(dir.get(), "lease", 0600, PosixFiles::Access::readWrite);
    PosixFiles::writeAll(lease.get(), std::string_view("x"));
    EXPECT_TRUE(PosixFiles::tryLockExclusive(lease.get()));
    // A second open file of the same lease is refused while the first holds it.
    const auto other =
        PosixFiles::openExistingAt(dir.get(), "lease", PosixFiles::Access::readWrite);
    // The lock has to belong to the open file, not to the process: classic POSIX record locks
    // would let the same process lock it again.
    EXPECT_FALSE(PosixFiles::tryLockExclusive(other.get()));
}

TEST(BackupExclusion, TagsFoldersOnlyAndNeverFails) {
    test::Sandbox box;
    fs::create_directory(box / "data");
    BackupExclusion::exclude(box / "data");
    EXPECT_TRUE(BackupExclusion::isExcluded(box / "data"));
    const auto text = test::Sandbox::read(box / "data/CACHEDIR.TAG");
    // rfind with position 0 can match only at the start, so this tests for a prefix and leaves the
    // rest of the tag free.
    EXPECT_EQ(text.rfind("Signature: 8a477f597d28d172789f06886806bc55\n", 0), 0u);

    // An existing tag is left as it is.
    box.write("data/CACHEDIR.TAG", "Signature: 8a477f597d28d172789f06886806bc55\n# ours\n");
    BackupExclusion::exclude(box / "data");
    EXPECT_EQ(test::Sandbox::read(box / "data/CACHEDIR.TAG"),
              "Signature: 8a477f597d28d172789f06886806bc55\n# ours\n");

    box.write("file", "x");
    // Neither a plain file nor a missing path may throw, and the missing one must not be created.
    BackupExclusion::exclude(box / "file");
    BackupExclusion::exclude(box / "missing");
    EXPECT_FALSE(fs::exists(box / "missing"));
    // Tagging "data" must not mark the folder that holds it.
    EXPECT_FALSE(BackupExclusion::isExcluded(box.path()));
    // One entry: the tag alone, with no temporary file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(box / "data"), fs::directory_iterator{}), 1);
}

TEST(AtomicFile, PrivateFolderNamesAreFreshUpperCaseUUIDs) {
    const auto a = AtomicFile::privateFolderName();
    const auto b = AtomicFile::privateFolderName();
    EXPECT_NE(a, b);
    // Nine characters of prefix plus a 36-character UUID; the substr and index below rely on this
    // length.
    ASSERT_EQ(a.size(), 9u + 36u);
    EXPECT_EQ(a.substr(0, 9), ".private-");
    for (char c : a.substr(9))
        EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << a;
    // Index 14 of the UUID, 23 of the whole name, holds the version digit.
    EXPECT_EQ(a[9 + 14], '4');
}

TEST(AtomicFile, DurableWritesLandLikePlainOnes) {
    test::Sandbox box;
    // The durable setting may change how the bytes are written, but not the content that readers
    // find.
    AtomicFile::writePrivate(box / "p", std::string_view("private"), 0600,
                             AtomicFile::Durability::durable);
    AtomicFile::write(box / "q", std::string_view("plain"), AtomicFile::Durability::durable);
    EXPECT_EQ(test::Sandbox::read(box / "p"), "private");
    EXPECT_EQ(test::Sandbox::read(box / "q"), "plain");
    // Only the two targets may remain, so a temporary file or private folder used on the way must
    // be gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(box.path()), fs::directory_iterator{}), 2);
}

}  // namespace
}  // namespace tolvane
