#include <gtest/gtest.h>

#include "HostKit/Files/AtomicFile.hpp"
#include "HostKit/Files/BackupExclusion.hpp"
#include "HostKit/Files/PosixFiles.hpp"
#include "tests/support/Sandbox.hpp"
#include "tests/support/SystemErrorOf.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace tolvane {
namespace {

using test::systemErrorOf;

namespace fs = std::filesystem;

std::error_code posix(int e) { return {e, std::generic_category()}; }

TEST(PosixFiles, NeverFollowsALinkByName) {
    test::Sandbox box;
    box.write("outside/secret", "keep");
    fs::create_directory_symlink(box / "outside", box / "link");
    fs::create_symlink(box / "outside/secret", box / "filelink");
    const auto dir = PosixFiles::openDirectory(box.path());

    const auto linkError = systemErrorOf([&] { PosixFiles::openDirectoryAt(dir.get(), "link"); });
    EXPECT_TRUE(linkError == posix(ELOOP) || linkError == posix(ENOTDIR)) << linkError.message();
    EXPECT_EQ(systemErrorOf([&] { PosixFiles::openFileAt(dir.get(), "filelink"); }), posix(ELOOP));
    EXPECT_EQ(systemErrorOf([&] { PosixFiles::createFileAt(dir.get(), "filelink", 0600); }),
              posix(EEXIST));

    // Removing a tree that holds a link removes the link, never what it points at.
    box.write("tree/sub/file", "x");
    fs::create_directory_symlink(box / "outside", box / "tree/sub/escape");
    PosixFiles::removeTreeAt(dir.get(), "tree");
    EXPECT_FALSE(fs::exists(box / "tree"));
    EXPECT_EQ(test::Sandbox::read(box / "outside/secret"), "keep");
    PosixFiles::removeTreeAt(dir.get(), "tree");  // already gone: fine
}

TEST(PosixFiles, MakeDirectoriesSetsExactModesAndStopsAtFiles) {
    test::Sandbox box;
    const mode_t old = ::umask(0077);
    PosixFiles::makeDirectories(box / "a/b/c/", 0750);
    ::umask(old);
    for (const auto* p : {"a", "a/b", "a/b/c"}) {
        struct stat st{};
        ASSERT_EQ(::stat((box / p).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0750u) << p;
    }
    PosixFiles::makeDirectories(box / "a/b", 0700);  // existing: no error, mode untouched
    box.write("file", "x");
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
    if (PosixFiles::exchangeAt(dir.get(), "one", dir.get(), "two")) {
        EXPECT_EQ(test::Sandbox::read(box / "two"), "1");
        EXPECT_EQ(test::Sandbox::read(box / "one/inside"), "2");
    } else {
        EXPECT_EQ(test::Sandbox::read(box / "one"), "1");
    }
    EXPECT_EQ(systemErrorOf([&] { PosixFiles::exchangeAt(dir.get(), "absent", dir.get(), "one"); }),
              posix(ENOENT));
}

TEST(PosixFiles, WritesAndReadsThroughDescriptors) {
    test::Sandbox box;
    const auto dir = PosixFiles::openDirectory(box.path());
    const std::string big(300 * 1024, 'z');
    {
        auto fd = PosixFiles::createFileAt(dir.get(), "f", 0600);
        PosixFiles::writeAll(fd.get(), big);
        PosixFiles::syncFile(fd.get());
    }
    auto fd = PosixFiles::openFileAt(dir.get(), "f");
    EXPECT_EQ(PosixFiles::readAll(fd.get()), big);
    EXPECT_TRUE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(systemErrorOf([&] { PosixFiles::openFileAt(dir.get(), "."); }), posix(EISDIR));
}

TEST(BackupExclusion, TagsFoldersOnlyAndNeverFails) {
    test::Sandbox box;
    fs::create_directory(box / "data");
    BackupExclusion::exclude(box / "data");
    EXPECT_TRUE(BackupExclusion::isExcluded(box / "data"));
    const auto text = test::Sandbox::read(box / "data/CACHEDIR.TAG");
    EXPECT_EQ(text.rfind("Signature: 8a477f597d28d172789f06886806bc55\n", 0), 0u);

    // An existing tag is left as it is.
    box.write("data/CACHEDIR.TAG", "Signature: 8a477f597d28d172789f06886806bc55\n# ours\n");
    BackupExclusion::exclude(box / "data");
    EXPECT_EQ(test::Sandbox::read(box / "data/CACHEDIR.TAG"), "Signature: 8a477f597d28d172789f06886806bc55\n# ours\n");

    box.write("file", "x");
    BackupExclusion::exclude(box / "file");
    BackupExclusion::exclude(box / "missing");
    EXPECT_FALSE(fs::exists(box / "missing"));
    EXPECT_FALSE(BackupExclusion::isExcluded(box.path()));
    EXPECT_EQ(std::distance(fs::directory_iterator(box / "data"), fs::directory_iterator{}), 1);
}

TEST(AtomicFile, PrivateFolderNamesAreFreshUpperCaseUUIDs) {
    const auto a = AtomicFile::privateFolderName();
    const auto b = AtomicFile::privateFolderName();
    EXPECT_NE(a, b);
    ASSERT_EQ(a.size(), 9u + 36u);
    EXPECT_EQ(a.substr(0, 9), ".private-");
    for (char c : a.substr(9)) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << a;
    EXPECT_EQ(a[9 + 14], '4');
}

TEST(AtomicFile, DurableWritesLandLikePlainOnes) {
    test::Sandbox box;
    AtomicFile::writePrivate(box / "p", std::string_view("private"), 0600, AtomicFile::Durability::durable);
    AtomicFile::write(box / "q", std::string_view("plain"), AtomicFile::Durability::durable);
    EXPECT_EQ(test::Sandbox::read(box / "p"), "private");
    EXPECT_EQ(test::Sandbox::read(box / "q"), "plain");
    EXPECT_EQ(std::distance(fs::directory_iterator(box.path()), fs::directory_iterator{}), 2);
}

}  // namespace
}  // namespace tolvane
