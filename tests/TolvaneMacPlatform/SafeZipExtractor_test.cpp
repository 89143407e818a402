/*
 * Builds ZIP archives in memory, writes them to a sandbox and unpacks them through real file
 * descriptors, checking the bytes, modes and fingerprints that result or the exact error raised.
 * Extraction holds the archive and the destination open; a test first makes a plan from the
 * archive and then extracts by that plan. Keeping the two steps apart lets tests patch the file in
 * between and show that extraction compares it with the plan again. Failure cases also check what
 * is left on disk.
 */
#include "TolvaneMacPlatform/Game/SafeZipExtractor.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "HostKit/Crypto/SHA256.hpp"
#include "HostKit/Dispatch/CancellationError.hpp"
#include "TolvaneMacPlatform/Game/GameError.hpp"
#include "tests/TolvaneMacPlatform/GameErrorCapture.hpp"
#include "tests/TolvaneMacPlatform/GameErrorPrinting.hpp"
#include "tests/TolvaneMacPlatform/ZipTestArchive.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using test::ZipTestEntry;

// Bytes that deflate poorly, so compressed entries span several chunks.
std::string noise(std::size_t count, std::uint32_t seed = 1) {
    std::string out(count, '\0');
    for (char& c : out) {
        // The multiplication wraps modulo 2^32, which is well defined for unsigned values, so a
        // seed gives the same bytes on every run. The top byte is taken because the low bits of
        // such a generator repeat after short periods. Seed 1 becomes 0x41C67EA6 after one step,
        // so the first byte is 0x41, 'A'.
        seed = seed * 1'103'515'245u + 12'345u;
        c = static_cast<char>(seed >> 24);
    }
    return out;
}

std::vector<ZipTestEntry> gameEntries() {
    // Tests address these entries by index: 2 is Info.plist, 3 PkgInfo, 4 the executable and 5 the
    // library, so a new entry belongs at the end. MacOS, Frameworks and Resources have no entry of
    // their own and must be created as parents of their files.
    return {
        {.name = "Game.app/"},
        {.name = "Game.app/Contents/"},
        {.name = "Game.app/Contents/Info.plist", .data = "<plist><dict/></plist>", .deflate = true},
        {.name = "Game.app/Contents/PkgInfo", .data = "APPL????"},
        {.name = "Game.app/Contents/MacOS/Game",
         .data = noise(700'000),
         .deflate = true,
         .mode = 0100755},
        {.name = "Game.app/Contents/Frameworks/Lib.so",
         .data = std::string(600'000, 'L'),
         .deflate = true},
        {.name = "Game.app/Contents/Resources/empty", .data = ""},
        {.name = "Game.app/Contents/Resources/stored", .data = noise(262'145, 7)},
    };
}

// The archive on disk and its destination folder, both held open.
class Extraction {
public:
    explicit Extraction(const std::string& bytes) {
        archivePath_ = sandbox_.write("archive.zip", bytes);
        archive_ = ::open(archivePath_.c_str(), O_RDONLY | O_CLOEXEC);
        // The folder must exist before the open below, since O_DIRECTORY does not create one.
        fs::create_directory(destination());
        destinationFD_ = ::open(destination().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    // The body runs before the members are destroyed, so both descriptors are closed before
    // sandbox_ goes away.
    ~Extraction() {
        ::close(archive_);
        ::close(destinationFD_);
    }

    ZipPlan plan(const ZipLimits& limits = {}) {
        // The central directory comes first because the local headers are read for the entries of
        // that plan. Both reads use the descriptor that extract later uses.
        ZipPlan plan = ZipArchive::readCentralDirectory(archive_, limits);
        ZipArchive::readLocalHeaders(archive_, plan);
        return plan;
    }
    ExtractionSummary extract(
        const ZipPlan& plan, const ZipLimits& limits = {},
        const std::function<bool()>& cancelled = [] { return false; }) {
        return SafeZipExtractor::extract(archive_, plan, limits, destinationFD_, cancelled);
    }
    ExtractionSummary planAndExtract(const ZipLimits& limits = {}) {
        return extract(plan(limits), limits);
    }

    // Rewrites bytes of the archive file in place (the descriptor stays the same file).
    void patch(std::uint64_t at, const std::string& bytes) {
        // Opened without O_TRUNC, so the rest of the archive keeps its bytes, and pwrite places
        // the new ones at an absolute offset. The archive's length is unchanged as long as the
        // patch ends inside it.
        const int fd = ::open(archivePath_.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)),
                  static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }

    fs::path destination() const { return sandbox_ / "dest"; }
    const test::Sandbox& sandbox() const { return sandbox_; }

private:
    test::Sandbox sandbox_;
    fs::path archivePath_;
    int archive_ = -1;
    int destinationFD_ = -1;
};

std::array<std::uint8_t, 32> sha(const std::string& data) { return SHA256::digest(data); }

unsigned modeOf(const fs::path& path) {
    // Zero-initialised, so a failed lstat yields mode 0 besides the reported failure. lstat
    // describes a link itself rather than its target.
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so an
    // unexpected special bit would also fail a comparison.
    return info.st_mode & 07777;
}

TEST(SafeZipExtractor, UnpacksByteIdenticalWithModesAndFingerprints) {
    const std::vector<ZipTestEntry> entries = gameEntries();
    std::uint64_t total = 0;
    for (const auto& e : entries) total += e.data.size();
    Extraction x(test::buildZip(entries).bytes);
    // The limit is exactly the sum of the entries' sizes, so reaching it must still be allowed.
    const ZipLimits limits{.topLevel = "Game.app", .unpackedBytes = total};

    // With a mask of 0 the system removes no bits, so the modes seen below are the ones the
    // extractor asked for. The mask belongs to the whole process and is restored before any check.
    const mode_t oldMask = ::umask(0);  // modes must not depend on the umask
    const ExtractionSummary summary = x.planAndExtract(limits);
    ::umask(oldMask);

    EXPECT_EQ(summary.files, 6);
    // Only folders with an entry of their own count; the three implied ones are created but not
    // included.
    EXPECT_EQ(summary.directories, 2);
    EXPECT_EQ(summary.bytes, total);
    for (const auto& e : entries) {
        const fs::path path = x.destination() / e.name;
        if (e.name.back() == '/') {
            EXPECT_TRUE(fs::is_directory(path)) << e.name;
            EXPECT_EQ(modeOf(path), 0700u) << e.name;
            continue;
        }
        EXPECT_EQ(test::Sandbox::read(path), e.data) << e.name;
        // Only the owner gets access: an entry with 0100755 (a regular file, rwxr-xr-x) ends as
        // 0700, the others as 0600.
        EXPECT_EQ(modeOf(path), e.mode == 0100755u ? 0700u : 0600u) << e.name;
    }
    EXPECT_EQ(modeOf(x.destination() / "Game.app/Contents/MacOS"), 0700u) << "implied folders";
    // Fingerprints follow the archive's order and their paths start below Game.app. PkgInfo and
    // the two Resources files are unpacked but absent here.
    const std::vector<GuardedFile> expected{
        {"Contents/Info.plist", entries[2].data.size(), sha(entries[2].data)},
        {"Contents/MacOS/Game", entries[4].data.size(), sha(entries[4].data)},
        {"Contents/Frameworks/Lib.so", entries[5].data.size(), sha(entries[5].data)},
    };
    EXPECT_EQ(summary.guarded, expected);
}

TEST(SafeZipExtractor, CopiesAndInflatesAcrossChunkBoundaries) {
    // The stored rows sit on both sides of a 262,144-byte (256 KiB) chunk: one more byte forces a
    // second read. The run of one letter gives much output from little input, while the long noise
    // hardly shrinks and so needs several reads of input.
    const std::vector<std::pair<std::string, ZipTestEntry>> rows{
        {"stored, one chunk", {.name = "Game.app/f", .data = noise(262'144)}},
        {"stored, two chunks", {.name = "Game.app/f", .data = noise(262'145)}},
        {"deflated, 300 compressed bytes",
         {.name = "Game.app/f", .data = noise(290), .deflate = true}},
        {"deflated, many windows of output",
         {.name = "Game.app/f", .data = std::string(3'000'000, 'z'), .deflate = true}},
        {"deflated, several input chunks",
         {.name = "Game.app/f", .data = noise(900'000), .deflate = true}},
        {"deflated, empty", {.name = "Game.app/f", .data = "", .deflate = true}},
    };
    for (const auto& [label, entry] : rows) {
        SCOPED_TRACE(label);
        // The archive holds this single file and no folder entry, so Game.app has to be created on
        // the way.
        Extraction x(test::buildZip({entry}).bytes);
        EXPECT_EQ(x.planAndExtract().bytes, entry.data.size());
        EXPECT_EQ(test::Sandbox::read(x.destination() / "Game.app/f"), entry.data);
    }
}

TEST(SafeZipExtractor, RefusesEntriesWhoseDataLies) {
    const std::string data = noise(5000);
    const std::string packed = test::rawDeflate(data);
    struct Row {
        std::string label;
        ZipTestEntry entry;
        std::string reason;
    };
    // The real data is 5,000 bytes, so declaring 4,999 makes the stream too long and 5,001 too
    // short. Where rawData is given, the entry still declares the size of data: the bomb announces
    // 1,000 bytes but inflates to 4 << 20, or 4,194,304.
    const std::vector<Row> rows{
        {"CRC-32 of other data",
         {.name = "Game.app/f", .data = data, .crc = 1234},
         "an entry does not match its checksum"},
        {"deflated CRC-32 of other data",
         {.name = "Game.app/f", .data = data, .deflate = true, .crc = 1234},
         "an entry does not match its checksum"},
        {"inflates past its declared size",
         {.name = "Game.app/f", .data = data, .deflate = true, .uncompressedSize = 4999},
         "an entry is longer than it declared"},
        {"bomb: 4 MiB of zeros declared as 1,000 bytes",
         {.name = "Game.app/f",
          .data = std::string(1000, '\0'),
          .deflate = true,
          .rawData = test::rawDeflate(std::string(4 << 20, '\0'))},
         "an entry is longer than it declared"},
        {"inflates short of its declared size",
         {.name = "Game.app/f", .data = data, .deflate = true, .uncompressedSize = 5001},
         "an entry is shorter than it declared"},
        {"a byte after the end of the stream",
         {.name = "Game.app/f", .data = data, .deflate = true, .rawData = packed + "X"},
         "an entry has trailing compressed data"},
        {"stream cut short",
         {.name = "Game.app/f",
          .data = data,
          .deflate = true,
          .rawData = packed.substr(0, packed.size() - 3)},
         "a compressed entry ends early"},
        {"no compressed bytes",
         {.name = "Game.app/f", .data = "", .deflate = true, .rawData = ""},
         "a compressed entry ends early"},
        {"not DEFLATE data",
         {.name = "Game.app/f", .data = data, .deflate = true, .rawData = std::string(64, '\xFF')},
         "an entry is not valid compressed data"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // A good entry goes first, so the failure comes after something has already been written.
        std::vector<ZipTestEntry> entries{{.name = "Game.app/first", .data = "kept"}, row.entry};
        Extraction x(test::buildZip(entries).bytes);
        // Made outside the checked call: these archives pass planning, and the lie shows only once
        // the data is read.
        const ZipPlan plan = x.plan();
        EXPECT_EQ(thrown([&] { x.extract(plan); }),
                  GameError(GameErrorCode::archiveInvalid, row.reason));
        EXPECT_FALSE(fs::exists(x.destination() / "Game.app/f")) << "no half-written file is left";
        // Extraction does not roll back: entries finished before the failure stay, and only the
        // failing file is removed.
        EXPECT_TRUE(fs::exists(x.destination() / "Game.app/first"));
    }
}

TEST(SafeZipExtractor, RefusesAnArchiveThatChangedAfterItWasChecked) {
    const std::vector<ZipTestEntry> entries = gameEntries();
    const test::ZipTestArchive built = test::buildZip(entries);
    {
        // A local header grows its extra field after the check: that entry's
        // data moves. Its extra field holds two empty blocks, of which the
        // checked archive announced only the first.
        std::vector<ZipTestEntry> padded = entries;
        // Each empty block is four bytes, a 2-byte id and a 2-byte length, so the field really
        // takes 8 bytes.
        padded[4].localExtra = test::extraBlock(0x7777, "") + test::extraBlock(0x7777, "");
        const test::ZipTestArchive paddedArchive = test::buildZip(padded);
        std::string length;
        test::putLE(length, 4, 2);
        std::string shortened = paddedArchive.bytes;
        // Offset 28 of a local header holds the extra field's length. With 4 there instead of 8,
        // the data appears to begin four bytes early, at the second block, and the plan records
        // that place.
        shortened.replace(paddedArchive.localOffsets[4] + 28, 2, length);
        Extraction x(shortened);
        const ZipPlan plan = x.plan();
        // The buffer is emptied first, so that the patch consists of the two new bytes alone.
        test::putLE(length = "", 8, 2);
        x.patch(paddedArchive.localOffsets[4] + 28, length);
        EXPECT_EQ(thrown([&] { x.extract(plan); }),
                  GameError(GameErrorCode::archiveInvalid,
                            "the archive changed while it was being unpacked"));
        // Local headers are compared entry by entry during the unpacking, so PkgInfo, entry 3, is
        // already written when entry 4 is refused.
        EXPECT_TRUE(fs::exists(x.destination() / "Game.app/Contents/PkgInfo"));
        EXPECT_FALSE(fs::exists(x.destination() / "Game.app/Contents/MacOS/Game"));
    }
    {
        // The central directory now announces other sizes: nothing is written.
        Extraction x(built.bytes);
        const ZipPlan plan = x.plan();
        std::string size;
        // PkgInfo really has 8 bytes. Both the compressed size at offset 20 and the full size at
        // 24 become 7, so the stored entry still agrees with itself and only the comparison with
        // the plan can reveal the change.
        test::putLE(size, 7, 4);
        x.patch(built.centralOffsets[3] + 20, size);
        x.patch(built.centralOffsets[3] + 24, size);
        EXPECT_EQ(thrown([&] { x.extract(plan); }),
                  GameError(GameErrorCode::archiveInvalid,
                            "the archive changed while it was being unpacked"));
        // Unlike the local headers, the central directory is compared as a whole before the first
        // write.
        EXPECT_TRUE(fs::is_empty(x.destination()));
    }
    // Any other field of a central entry that the extraction relies on, or
    // an entry that no longer parses: nothing is written either.
    const struct {
        const char* label;
        // Counted from the start of the entry in the central directory, not from the start of the
        // file.
        std::size_t at;
        // Values containing zero bytes are built with an explicit length, because a plain literal
        // would end at the first zero.
        std::string bytes;
    } fields[] = {
        {"checksum", 16, "\x01\x02\x03\x04"},
        {"method", 10, std::string("\x08\x00", 2)},
        {"local header offset", 42, std::string("\x00\x00\x00\x00", 4)},
        {"signature", 0, "PK\x03\x04"},
    };
    for (const auto& field : fields) {
        SCOPED_TRACE(field.label);
        Extraction x(built.bytes);
        const ZipPlan plan = x.plan();
        // Entry 3 is stored and is not the first in the archive, so method 8 (deflate) and a
        // header offset of 0 are both real changes.
        x.patch(built.centralOffsets[3] + field.at, field.bytes);
        EXPECT_EQ(thrown([&] { x.extract(plan); }),
                  GameError(GameErrorCode::archiveInvalid,
                            "the archive changed while it was being unpacked"));
        EXPECT_TRUE(fs::is_empty(x.destination()));
    }
}

TEST(SafeZipExtractor, ComparesADirectoryLongerThanOneReadPiece) {
    // 1,500 entries with long names: a central directory of about 150 KiB,
    // which the check reads in 64 KiB pieces, so entries straddle pieces.
    std::vector<ZipTestEntry> entries{{.name = "Game.app/"}, {.name = "Game.app/Contents/"}};
    const std::string padding(60, 'n');
    for (int i = 0; i < 1500; ++i) {
        entries.push_back(
            {.name = "Game.app/Contents/Resources-" + padding + "-" + std::to_string(i),
             .data = std::to_string(i)});
    }
    const test::ZipTestArchive built = test::buildZip(entries);
    // More than 131,072 bytes means at least three pieces, so the test would fail loudly if
    // shorter names made the directory too small for its purpose.
    ASSERT_GT(built.endOffset - built.centralDirectoryOffset, 2u * 65'536);
    {
        Extraction x(built.bytes);
        EXPECT_EQ(x.extract(x.plan()).files, 1500);
    }
    // A change in the last entry, far past the first piece, is still seen.
    Extraction x(built.bytes);
    const ZipPlan plan = x.plan();
    // Offset 16 is the entry's CRC-32. The last entry is changed so that a check that stops after
    // an early piece would miss it.
    x.patch(built.centralOffsets.back() + 16, "\x01\x02\x03\x04");
    EXPECT_EQ(thrown([&] { x.extract(plan); }),
              GameError(GameErrorCode::archiveInvalid,
                        "the archive changed while it was being unpacked"));
    EXPECT_TRUE(fs::is_empty(x.destination()));
}

TEST(SafeZipExtractor, NeverWritesThroughALinkInTheDestination) {
    const std::vector<std::pair<std::string, std::string>> rows{
        {"bundle folder is a link", "Game.app"},
        {"inner folder is a link", "Game.app/Contents"},
        {"file is a link", "Game.app/Contents/Info.plist"},
    };
    for (const auto& [label, linkAt] : rows) {
        SCOPED_TRACE(label);
        Extraction x(test::buildZip(gameEntries()).bytes);
        const fs::path outside = x.sandbox() / "outside";
        fs::create_directory(outside);
        // Everything above the link is a real folder, so the link is the only thing wrong. For
        // "Game.app" the parent is the destination itself and nothing is created.
        fs::create_directories((x.destination() / linkAt).parent_path());
        // The target exists and is writable, so following a folder link would succeed and leave
        // files in it, which the check on outside would catch.
        fs::create_symlink(outside, x.destination() / linkAt);
        EXPECT_EQ(thrown([&] { x.planAndExtract(); }),
                  GameError(GameErrorCode::unsafePath,
                            "a path inside the game folder is not what it must be"));
        EXPECT_TRUE(fs::is_empty(outside));
        EXPECT_TRUE(fs::is_symlink(x.destination() / linkAt)) << "the link itself is left alone";
    }
}

TEST(SafeZipExtractor, StopsWhenAsked) {
    for (int allowed : {0, 3, 6}) {
        SCOPED_TRACE(allowed);
        Extraction x(test::buildZip(gameEntries()).bytes);
        const ZipPlan plan = x.plan();
        int asked = 0;
        // The callback answers no for the first allowed calls and yes from then on: with 3, the
        // calls numbered 0, 1 and 2 pass and the fourth stops the work. The extractor must
        // therefore ask at least seven times for the last row to throw.
        EXPECT_THROW(x.extract(plan, {}, [&] { return asked++ >= allowed; }), CancellationError);
    }
}

TEST(SafeZipExtractor, FingerprintsOnlyTheLaunchFiles) {
    using Segments = std::vector<std::string>;
    // The number counts the leading segments up to and including the bundle, and the result joins
    // what follows: with Tools/Game.app it is 2, which leaves Contents/PlugIns/p. Names are
    // matched with their case, so macos and contents do not count, and a guarded folder's bare
    // name is not a file inside it.
    const std::vector<std::tuple<Segments, std::size_t, std::optional<std::string>>> rows{
        {{"Game.app", "Contents", "Info.plist"}, 1, "Contents/Info.plist"},
        {{"Game.app", "Contents", "MacOS", "Game"}, 1, "Contents/MacOS/Game"},
        {{"Game.app", "Contents", "Helpers", "a", "b"}, 1, "Contents/Helpers/a/b"},
        {{"Tools", "Game.app", "Contents", "PlugIns", "p"}, 2, "Contents/PlugIns/p"},
        {{"Game.app", "Contents", "Resources", "x"}, 1, std::nullopt},
        {{"Game.app", "Contents", "PkgInfo"}, 1, std::nullopt},
        {{"Game.app", "Contents", "macos", "Game"}, 1, std::nullopt},
        {{"Game.app", "Contents", "MacOS"}, 1, std::nullopt},
        {{"Game.app", "Info.plist"}, 1, std::nullopt},
        {{"Game.app", "contents", "Info.plist"}, 1, std::nullopt},
    };
    for (const auto& [segments, depth, expected] : rows) {
        EXPECT_EQ(SafeZipExtractor::guardedRelativePath(segments, depth), expected)
            << segments.back();
    }
}

}  // namespace
}  // namespace tolvane
