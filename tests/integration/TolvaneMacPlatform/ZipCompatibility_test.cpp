/*
 * Packs one small app tree with zip, zip with data descriptors and Python's zipfile, then unpacks
 * each archive twice, with the project's reader and with unzip. Both results are reduced to a map
 * of paths and digests and must equal each other and the source tree. The fixture builds the tree
 * before each case; the cases differ only in how they pack it, and they share one comparison
 * method.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "HostKit/Crypto/Hex.hpp"
#include "HostKit/Crypto/SHA256.hpp"
#include "TolvaneMacPlatform/Game/SafeZipExtractor.hpp"
#include "tests/support/Sandbox.hpp"

// Archives made by the common tools unpack with our reader to exactly what
// `unzip` makes of them.

namespace tolvane {
namespace {

namespace fs = std::filesystem;

bool have(const std::string& tool) {
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// A failed ASSERT returns from this helper only; the caller carries on, with the case already
// marked as failed.
void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Repeatable bytes that deflate can hardly shrink: the seed advances modulo 2^32 and its top byte
// is taken. Seed 1 becomes 1,103,527,590, whose top byte is 65, so the first byte is 'A'.
std::string noise(std::size_t count, std::uint32_t seed) {
    std::string out(count, '\0');
    for (char& c : out) {
        seed = seed * 1'103'515'245u + 12'345u;
        c = static_cast<char>(seed >> 24);
    }
    return out;
}

// Relative path -> "dir" or the file's SHA-256, for a whole tree.
std::map<std::string, std::string> listing(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        const std::string relative = fs::relative(item.path(), root).string();
        // Links are tested first because is_directory() follows them and would report a link to a
        // folder as "dir".
        if (item.is_symlink()) {
            out[relative] = "link";
        } else if (item.is_directory()) {
            out[relative] = "dir";
        } else {
            out[relative] = Hex::lower(SHA256::digest(test::Sandbox::read(item.path())));
        }
    }
    return out;
}

class ZipCompatibility : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have("zip") || !have("unzip") || !have("python3"))
            GTEST_SKIP() << "zip, unzip or python3 missing";
        sandbox_.write("src/Game.app/Contents/Info.plist", "<plist><dict/></plist>\n");
        sandbox_.write("src/Game.app/Contents/MacOS/Game", noise(300'000, 1));
        // Adds the owner's execute bit to the existing mode, so that the archive carries a
        // permission to check after unpacking.
        fs::permissions(sandbox_ / "src/Game.app/Contents/MacOS/Game", fs::perms::owner_exec,
                        fs::perm_options::add);
        sandbox_.write("src/Game.app/Contents/Resources/noise.bin", noise(1'500'000, 2));
        sandbox_.write("src/Game.app/Contents/Resources/zeros.bin", std::string(2'000'000, '\0'));
        sandbox_.write("src/Game.app/Contents/Resources/empty", "");
        // The escaped bytes are UTF-8 for two accented letters, so one entry name is not plain
        // ASCII.
        sandbox_.write("src/Game.app/Contents/Resources/a\xC3\xA7\xC3\xA3o.txt", "ola");
        sandbox_.write("src/Game.app/Contents/Resources/a/b/c/d/deep.txt", "deep");
        fs::create_directories(sandbox_ / "src/Game.app/Contents/Resources/emptydir");
    }

    // Expects `archive` directly in the sandbox, with Game.app as its top folder.
    void expectSameAsUnzip(const std::string& archive) {
        const fs::path ours = sandbox_ / ("ours-" + archive);
        const fs::path theirs = sandbox_ / ("unzip-" + archive);
        // Our destination must exist before it is opened as a descriptor below; unzip creates its
        // own.
        fs::create_directory(ours);
        run("unzip -q -d " + theirs.string() + " " + (sandbox_ / archive).string());

        const int fd = ::open((sandbox_ / archive).c_str(), O_RDONLY | O_CLOEXEC);
        const int destination = ::open(ours.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const ZipLimits limits{.topLevel = "Game.app", .unpackedBytes = std::nullopt};
        // The plan comes from the central directory first; the local headers are then read into
        // that same plan, before extraction uses it.
        ZipPlan plan = ZipArchive::readCentralDirectory(fd, limits);
        ZipArchive::readLocalHeaders(fd, plan);
        const ExtractionSummary summary =
            SafeZipExtractor::extract(fd, plan, limits, destination, [] { return false; });
        ::close(fd);
        ::close(destination);

        // The three large files, then Info.plist (23), the accented file (3) and deep.txt (4):
        // 3,800,030 bytes. The empty file adds nothing.
        EXPECT_EQ(summary.bytes, 300'000u + 1'500'000u + 2'000'000u + 23u + 3u + 4u);
        ASSERT_EQ(summary.guarded.size(), 2u);
        // The guarded files may come in either order: if the first is Info.plist, the second is
        // compared, otherwise the first.
        EXPECT_EQ(summary.guarded[0].relativePath == "Contents/Info.plist"
                      ? summary.guarded[1].relativePath
                      : summary.guarded[0].relativePath,
                  "Contents/MacOS/Game");
        EXPECT_EQ(listing(ours), listing(theirs));
        // Catches an archive that both readers unpack alike but differently from the source.
        EXPECT_EQ(listing(ours), listing(sandbox_ / "src"));
        // The listing holds no permissions, so the execute bit is checked separately.
        EXPECT_EQ(
            fs::status(ours / "Game.app/Contents/MacOS/Game").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
    }

    test::Sandbox sandbox_;
};

TEST_F(ZipCompatibility, InfoZipArchive) {
    run("cd " + (sandbox_ / "src").string() + " && zip -q -r ../infozip.zip Game.app");
    expectSameAsUnzip("infozip.zip");
}

TEST_F(ZipCompatibility, InfoZipArchiveWithDataDescriptors) {
    // With -fd, sizes and checksum follow each entry's data instead of standing in its local
    // header.
    run("cd " + (sandbox_ / "src").string() + " && zip -q -r -fd ../descriptors.zip Game.app");
    expectSameAsUnzip("descriptors.zip");
}

TEST_F(ZipCompatibility, PythonZipfileArchive) {
    // Writes each folder as its own entry, the empty one included, and mixes methods: .txt files
    // are stored, the rest deflated.
    sandbox_.write(
        "pack.py",
        "import os, sys, zipfile\n"
        "src, out = sys.argv[1], sys.argv[2]\n"
        "with zipfile.ZipFile(out, 'w') as z:\n"
        "    for root, dirs, files in os.walk(os.path.join(src, 'Game.app')):\n"
        "        dirs.sort()\n"
        "        rel = os.path.relpath(root, src)\n"
        "        z.write(root, rel)\n"
        "        for f in sorted(files):\n"
        "            kind = zipfile.ZIP_STORED if f.endswith('.txt') else zipfile.ZIP_DEFLATED\n"
        "            z.write(os.path.join(root, f), os.path.join(rel, f), compress_type=kind)\n");
    run("python3 " + (sandbox_ / "pack.py").string() + " " + (sandbox_ / "src").string() + " " +
        (sandbox_ / "python.zip").string());
    expectSameAsUnzip("python.zip");
}

}  // namespace
}  // namespace tolvane
