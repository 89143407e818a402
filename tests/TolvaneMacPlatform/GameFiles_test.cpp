#include "TolvaneMacPlatform/Game/GameFiles.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "TolvaneMacPlatform/Game/GameError.hpp"
#include "tests/TolvaneMacPlatform/GameErrorCapture.hpp"
#include "tests/TolvaneMacPlatform/GameErrorPrinting.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

constexpr const char* unsafeReason = "a path inside the game folder is not what it must be";

int openFolder(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    return fd;
}

TEST(GameFiles, MapsErrnoByName) {
    struct Row {
        int errnoValue;
        GameErrorCode code;
        std::string reason;
    };
    const std::vector<Row> rows{
        {EEXIST, GameErrorCode::unsafePath, unsafeReason},
        {EXDEV, GameErrorCode::unsafePath, unsafeReason},
        {ENOTDIR, GameErrorCode::unsafePath, unsafeReason},
        {EISDIR, GameErrorCode::unsafePath, unsafeReason},
        {ELOOP, GameErrorCode::unsafePath, unsafeReason},
        {ENOSPC, GameErrorCode::diskSpace, "there is not enough free disk space"},
        {EDQUOT, GameErrorCode::diskSpace, "there is not enough free disk space"},
        {EIO, GameErrorCode::archiveInvalid, "a file operation failed"},
        {EACCES, GameErrorCode::archiveInvalid, "a file operation failed"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.errnoValue);
        EXPECT_EQ(GameFiles::error(row.errnoValue, GameErrorCode::archiveInvalid),
                  GameError(row.code, row.reason));
    }
}

TEST(GameFiles, RequireComponentTakesOneUsableName) {
    for (const std::string& bad : {std::string(""), std::string("."), std::string(".."),
                                   std::string("a/b"), std::string("/"), std::string("a\0b", 3)}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(thrown([&] { GameFiles::requireComponent(bad); }),
                  GameError(GameErrorCode::unsafePath, unsafeReason));
    }
    for (const char* good : {"...", "a", ".hidden", "Game.app"})
        EXPECT_NO_THROW(GameFiles::requireComponent(good));
}

TEST(GameFiles, OpenDirectoryNeverFollowsALink) {
    test::Sandbox sandbox;
    std::filesystem::create_directory(sandbox / "outside");
    std::filesystem::create_directory(sandbox / "root");
    std::filesystem::create_directory_symlink(sandbox / "outside", sandbox / "root" / "link");
    sandbox.write("root/file", "x");
    const int root = openFolder(sandbox / "root");

    const FileDescriptor created = GameFiles::openDirectory(root, "new", true);
    EXPECT_TRUE(std::filesystem::is_directory(sandbox / "root" / "new"));
    EXPECT_EQ(std::filesystem::status(sandbox / "root" / "new").permissions() &
                  std::filesystem::perms::group_all,
              std::filesystem::perms::none);
    const FileDescriptor again =
        GameFiles::openDirectory(root, "new", true);  // an existing folder is fine
    EXPECT_TRUE(created.valid() && again.valid());

    for (const bool create : {false, true}) {
        EXPECT_EQ(thrown([&] { GameFiles::openDirectory(root, "link", create); }),
                  GameError(GameErrorCode::unsafePath, unsafeReason));
        EXPECT_EQ(thrown([&] { GameFiles::openDirectory(root, "file", create); }),
                  GameError(GameErrorCode::unsafePath, unsafeReason));
    }
    EXPECT_EQ(thrown([&] { GameFiles::openDirectory(root, "..", true); }).code,
              GameErrorCode::unsafePath);
    EXPECT_EQ(thrown([&] { GameFiles::openDirectory(root, "missing", false); }).code,
              GameErrorCode::unsafePath);
    EXPECT_TRUE(std::filesystem::is_empty(sandbox / "outside"));
    ::close(root);
}

TEST(GameFiles, ListReturnsNamesAndLeavesTheDescriptorOpen) {
    test::Sandbox sandbox;
    std::filesystem::create_directory(sandbox / "empty");
    const int empty = openFolder(sandbox / "empty");
    EXPECT_TRUE(GameFiles::list(empty).empty());
    EXPECT_NE(::fcntl(empty, F_GETFD), -1);

    sandbox.write("full/a", "");
    sandbox.write("full/b/c", "");
    const int full = openFolder(sandbox / "full");
    std::vector<std::string> names = GameFiles::list(full);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(GameFiles::list(full).size(), 2u);  // a second listing starts from the top again
    ::close(empty);
    ::close(full);
}

TEST(GameFiles, ReadsExactRangesOfRegularFilesOnly) {
    test::Sandbox sandbox;
    const auto path = sandbox.write("data", "0123456789");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(GameFiles::fileSize(fd), 10u);
    EXPECT_EQ(GameFiles::readExactly(fd, 2, 3), (std::vector<std::uint8_t>{'2', '3', '4'}));
    EXPECT_TRUE(GameFiles::readExactly(fd, 99, 0).empty());
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0) << "positional reads leave the offset alone";
    EXPECT_EQ(
        thrown([&] { GameFiles::readExactly(fd, 6, 10); }),
        GameError(GameErrorCode::archiveInvalid, "the archive ends before the data it announces"));
    ::close(fd);

    const int folder = openFolder(sandbox.path());
    EXPECT_EQ(thrown([&] { GameFiles::fileSize(folder); }).code, GameErrorCode::archiveInvalid);
    ::close(folder);
}

TEST(GameFiles, WriteAllReportsAFullDisk) {
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0) GTEST_SKIP() << "no /dev/full";
    const std::vector<std::uint8_t> bytes(100, 7);
    EXPECT_EQ(thrown([&] { GameFiles::writeAll(full, bytes); }),
              GameError(GameErrorCode::diskSpace, "there is not enough free disk space"));
    EXPECT_NO_THROW(GameFiles::writeAll(full, std::span(bytes.data(), 0)));
    ::close(full);

    test::Sandbox sandbox;
    const auto path = sandbox / "out";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    GameFiles::writeAll(fd, bytes);
    ::close(fd);
    EXPECT_EQ(std::filesystem::file_size(path), 100u);
}

}  // namespace
}  // namespace tolvane
