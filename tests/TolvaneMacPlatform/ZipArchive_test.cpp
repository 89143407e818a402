/*
 * Builds small ZIP archives in memory, damages one detail at a time, and checks that ZipArchive
 * either plans them correctly or refuses them with an exact reason. A typical test writes the
 * bytes into a Sandbox, opens them through OpenArchive and calls readBoth, which runs the central
 * directory pass first and then the local header pass on the resulting plan. withEntries and
 * withChange alter what the builder is told, while patched overwrites bytes of a finished archive
 * at the offsets the builder recorded. Other tests call the first pass, the entry list or the
 * descriptor matching on their own.
 */
#include "TolvaneMacPlatform/Game/ZipArchive.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "TolvaneMacPlatform/Game/GameError.hpp"
#include "tests/TolvaneMacPlatform/GameErrorPrinting.hpp"
#include "tests/TolvaneMacPlatform/ZipTestArchive.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

using test::ZipTestEntry;
using test::ZipTestOptions;

// An archive file opened read-only for the reader; closed with the fixture.
class OpenArchive {
public:
    OpenArchive(const test::Sandbox& sandbox, const std::string& bytes) {
        const auto path = sandbox.write("archive.zip", bytes);
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // A fatal ASSERT cannot be used in a constructor, so a failed open is only recorded here
        // and the test carries on with -1.
        EXPECT_GE(fd_, 0);
    }
    ~OpenArchive() { ::close(fd_); }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// The baseline that the other tests alter by position: 0 and 1 are folders, 2 is the stored plist
// of 8 bytes, 3 is the deflated program of 3,000 bytes. The unpacked total is therefore 3,008.
// Changing the order or the sizes here breaks the indexes and limits used further down.
std::vector<ZipTestEntry> gameEntries() {
    return {
        {.name = "Game.app/"},
        {.name = "Game.app/Contents/"},
        {.name = "Game.app/Contents/Info.plist", .data = "<plist/>"},
        {.name = "Game.app/Contents/MacOS/Game",
         .data = std::string(3000, 'g'),
         .deflate = true,
         .mode = 0100755},
    };
}

// Reads the archive through both passes, as every caller does.
ZipPlan readBoth(int fd, const ZipLimits& limits = {}) {
    // The first pass applies the limits and creates the plan. The second needs that plan to find
    // each local header, and completes it with the data offsets, so the two cannot be swapped.
    ZipPlan plan = ZipArchive::readCentralDirectory(fd, limits);
    ZipArchive::readLocalHeaders(fd, plan);
    return plan;
}

TEST(ZipArchive, ReadsAWellFormedArchive) {
    test::Sandbox sandbox;
    const test::ZipTestArchive built = test::buildZip(gameEntries());
    OpenArchive archive(sandbox, built.bytes);
    // The declared total must match the entries exactly: 8 bytes of plist plus 3,000 of program.
    const ZipPlan plan = readBoth(archive.fd(), {.topLevel = "Game.app", .unpackedBytes = 3008});

    ASSERT_EQ(plan.entries.size(), 4u);
    EXPECT_EQ(plan.centralDirectoryOffset, built.centralDirectoryOffset);
    // Without 64-bit records the directory runs right up to the end record, so the difference of
    // the two offsets is its size.
    EXPECT_EQ(plan.centralDirectorySize, built.endOffset - built.centralDirectoryOffset);
    EXPECT_EQ(plan.unpackedBytes, 3008u);
    const ZipEntry& game = plan.entries[3];
    EXPECT_EQ(game.path, "Game.app/Contents/MacOS/Game");
    EXPECT_EQ(game.segments(), (std::vector<std::string>{"Game.app", "Contents", "MacOS", "Game"}));
    EXPECT_FALSE(game.isDirectory);
    EXPECT_EQ(game.method, 8);
    EXPECT_TRUE(game.executable);
    EXPECT_EQ(game.crc32, test::crcOf(std::string(3000, 'g')));
    // A local header has 30 fixed bytes followed by the name. These entries have no local extra
    // field, so the data starts right there.
    EXPECT_EQ(game.dataOffset, built.localOffsets[3] + 30 + game.nameBytes().size());
    EXPECT_TRUE(plan.entries[0].isDirectory);
    // The slash that marks a folder in the stored name is dropped from the path.
    EXPECT_EQ(plan.entries[0].path, "Game.app");
    EXPECT_FALSE(plan.entries[2].executable);
}

struct RefusalRow {
    std::string label;
    std::function<std::string()> archive;
    std::string reason;
    GameErrorCode code = GameErrorCode::archiveInvalid;
    // Rows that declare an unpacked size test it from both sides of the real 3,008: 3,009 is
    // refused because the entries are smaller, 3,007 because they exceed it. A declared 5,000,000
    // is refused as out of proportion to the archive before it is compared with the entries.
    ZipLimits limits = {};
};

std::string withEntries(std::vector<ZipTestEntry> entries, ZipTestOptions options = {}) {
    return test::buildZip(entries, options).bytes;
}

// The game entries with one entry changed.
std::string withChange(std::size_t index, const std::function<void(ZipTestEntry&)>& change,
                       ZipTestOptions options = {}) {
    std::vector<ZipTestEntry> entries = gameEntries();
    // at() throws on a wrong index, so a mistake in a row cannot silently change memory outside
    // the list.
    change(entries.at(index));
    return withEntries(entries, options);
}

// The game archive with bytes patched after building.
std::string patched(const std::function<void(test::ZipTestArchive&)>& patch,
                    std::vector<ZipTestEntry> entries = gameEntries(),
                    ZipTestOptions options = {}) {
    // The patch runs after the builder has finished, so it can make one field contradict the rest.
    // It finds that field through the offsets kept beside the bytes.
    test::ZipTestArchive built = test::buildZip(entries, options);
    patch(built);
    return built.bytes;
}

std::string zip64Extra(std::initializer_list<std::uint64_t> values) {
    // Each value takes eight little-endian bytes. The order is up to the caller, and for sizes the
    // format puts the uncompressed one first. An empty list gives a block with a header and no
    // data.
    std::string data;
    for (std::uint64_t v : values) test::putLE(data, v, 8);
    return test::extraBlock(1, data);
}

TEST(ZipArchive, RefusesWhatIsOutsideTheSubset) {
    using test::patchLE;
    // The first two rows stand on either side of the 22-byte end record: 4 + 17 bytes are too few
    // for one, while 4 + 18 get as far as the entry count, which is zero. The record and its
    // comment must also finish exactly at the end of the file. A byte after the comment, or a
    // comment length of 5 with no comment behind it, therefore leaves no usable record. The exact
    // reason in each row also pins which check answers first.
    const std::vector<RefusalRow> rows{
        {"21 bytes", [] { return std::string("PK\x05\x06", 4) + std::string(17, '\0'); },
         "the file is too small to be an archive"},
        {"empty end record", [] { return std::string("PK\x05\x06", 4) + std::string(18, '\0'); },
         "the archive has too many (or no) entries"},
        {"bytes after the comment",
         [] { return withEntries(gameEntries(), {.comment = "c", .trailing = "x"}); },
         "the archive has no end record"},
        {"comment length past the end",
         [] { return withEntries(gameEntries(), {.commentLengthField = 5}); },
         "the archive has no end record"},
        {"saturated offset without locator",
         [] { return withEntries(gameEntries(), {.centralOffsetField = 0xFFFFFFFF}); },
         "the archive needs a 64-bit end record that is missing"},
        {"disks 1 and 1",
         [] { return withEntries(gameEntries(), {.thisDisk = 1, .centralDisk = 1}); },
         "the archive spans several disks"},
        {"counts disagree", [] { return withEntries(gameEntries(), {.entriesOnDisk = 3}); },
         "the archive entry counts disagree"},
        {"central offset off by one",
         [] { return withEntries(gameEntries(), {.centralOffsetField = 1}); },
         "the central directory is not where the end record says"},
        {"one entry fewer announced",
         [] { return withEntries(gameEntries(), {.entriesOnDisk = 3, .totalEntries = 3}); },
         "the central directory has trailing bytes"},
        // 64-bit end records that lie.
        {"locator on disk 1",
         [] {
             // The 64-bit locator is 20 bytes long and ends where the end record begins. Its disk
             // number is 4 bytes in, hence 20 - 4 = 16 bytes back.
             return patched([](auto& z) { patchLE(z.bytes, z.endOffset - 16, 1, 4); },
                            gameEntries(), {.zip64 = true});
         },
         "the archive spans several disks"},
        {"locator points at itself",
         [] {
             // The locator's offset field is 8 bytes in, hence 12 back. Aimed at the locator's own
             // start, it leaves no room for a 64-bit record between the two.
             return patched(
                 [](auto& z) { patchLE(z.bytes, z.endOffset - 12, z.endOffset - 20, 8); },
                 gameEntries(), {.zip64 = true});
         },
         "the 64-bit end record is misplaced"},
        {"64-bit record signature",
         [] {
             // The 64-bit end record takes 56 bytes in front of the 20-byte locator, so its
             // signature is 76 bytes back.
             return patched([](auto& z) { patchLE(z.bytes, z.endOffset - 76, 0x06064B51, 4); },
                            gameEntries(), {.zip64 = true});
         },
         "the 64-bit end record is missing"},
        {"64-bit record size 43",
         [] {
             // The size field does not count the record's first 12 bytes, so a 56-byte record
             // states 44. With 43 the fixed fields would no longer fit.
             return patched([](auto& z) { patchLE(z.bytes, z.endOffset - 72, 43, 8); },
                            gameEntries(), {.zip64 = true});
         },
         "the 64-bit end record is inconsistent"},
        {"64-bit record too large to fit",
         [] {
             // A size of 45 means 57 bytes, which would reach one byte into the locator.
             return patched([](auto& z) { patchLE(z.bytes, z.endOffset - 72, 45, 8); },
                            gameEntries(), {.zip64 = true});
         },
         "the 64-bit end record is inconsistent"},
        {"64-bit directory offset lies",
         [] {
             // The directory offset is 48 bytes into the record: 76 - 48 = 28 bytes back from the
             // end record.
             return patched([](auto& z) { patchLE(z.bytes, z.endOffset - 28, 0, 8); },
                            gameEntries(), {.zip64 = true});
         },
         "the central directory is not where the end record says"},
        {"64-bit entry count lies",
         [] {
             return patched(
                 [](auto& z) {
                     // The total count is 32 bytes into the record and the count for this disk 24.
                     // Both have to change, or the reader would object to their disagreement. With
                     // 5 announced, the directory runs out after its four entries.
                     patchLE(z.bytes, z.endOffset - 44, 5, 8);
                     patchLE(z.bytes, z.endOffset - 52, 5, 8);
                 },
                 gameEntries(), {.zip64 = true});
         },
         "a header is truncated"},
        {"100,001 entries",
         [] {
             return patched(
                 [](auto& z) {
                     // These are the same two counts as in the row above. The reason is now the
                     // count and not a truncated header, so the limit has to be checked before the
                     // entries are walked.
                     patchLE(z.bytes, z.endOffset - 44, 100'001, 8);
                     patchLE(z.bytes, z.endOffset - 52, 100'001, 8);
                 },
                 gameEntries(), {.zip64 = true});
         },
         "the archive has too many (or no) entries"},
        // Sizes and limits.
        {"a bomb past the proportional cap",
         [] { return withChange(3, [](ZipTestEntry& e) { e.uncompressedSize = 5'000'000; }); },
         "the entries exceed the unpacked size limit"},
        {"declared one byte more than the entries",
         [] { return withEntries(gameEntries()); },
         "the entries are smaller than the package declares",
         GameErrorCode::archiveInvalid,
         {.topLevel = "Game.app", .unpackedBytes = 3009}},
        {"declared one byte less than the entries",
         [] { return withEntries(gameEntries()); },
         "the entries exceed the unpacked size limit",
         GameErrorCode::archiveInvalid,
         {.topLevel = "Game.app", .unpackedBytes = 3007}},
        {"declared size out of proportion",
         [] { return withEntries(gameEntries()); },
         "the declared unpacked size is out of proportion to the archive",
         GameErrorCode::archiveInvalid,
         {.topLevel = "Game.app", .unpackedBytes = 5'000'000}},
        // Central entries.
        {"central signature",
         [] {
             // The real signature is 0x02014B50, so a single wrong bit in it must be enough for a
             // refusal.
             return patched([](auto& z) { patchLE(z.bytes, z.centralOffsets[1], 0x02014B51, 4); });
         },
         "a central directory entry is malformed"},
        {"name runs past the directory",
         [] {
             // The name length is 28 bytes into a central entry. Entry 3 is the last one, and 400
             // bytes of name would go far beyond the end of the directory.
             return patched([](auto& z) { patchLE(z.bytes, z.centralOffsets[3] + 28, 400, 2); });
         },
         "a header is truncated"},
        {"64-bit extra too short for both sizes",
         [] {
             return withChange(3, [](ZipTestEntry& e) {
                 // 0xFFFFFFFF in both size fields says that both real values are in the 64-bit
                 // extra. That needs 16 bytes, and the block holds only one value of 8.
                 e.compressedSize = e.uncompressedSize = 0xFFFFFFFF;
                 e.centralExtra = zip64Extra({3000});
             });
         },
         "a header is truncated"},
        {"two 64-bit extras",
         [] {
             return withChange(
                 2, [](ZipTestEntry& e) { e.centralExtra = zip64Extra({}) + zip64Extra({}); });
         },
         "an entry has two 64-bit extra fields"},
        {"extra remainder of 3 bytes",
         [] {
             // An extra block starts with 4 bytes of identifier and length, so 3 bytes cannot even
             // hold that header.
             return withChange(
                 2, [](ZipTestEntry& e) { e.centralExtra = std::string("\x09\x00\x00", 3); });
         },
         "an entry has a malformed extra field"},
        {"entry on disk 2",
         [] { return patched([](auto& z) { patchLE(z.bytes, z.centralOffsets[2] + 34, 2, 2); }); },
         "an entry lives on another disk"},
        {"encrypted", [] { return withChange(2, [](ZipTestEntry& e) { e.flags = 1; }); },
         "an entry is encrypted"},
        {"strongly encrypted",
         [] { return withChange(2, [](ZipTestEntry& e) { e.flags = 0x40; }); },
         "an entry is encrypted"},
        {"method 12", [] { return withChange(2, [](ZipTestEntry& e) { e.method = 12; }); },
         "an entry uses an unsupported compression method"},
        {"local header at the directory",
         [] {
             // The local header offset is 42 bytes into a central entry. Equal to the start of the
             // directory is already too far, and the first pass notices it without reading the
             // local header.
             return patched([](auto& z) {
                 patchLE(z.bytes, z.centralOffsets[2] + 42, z.centralDirectoryOffset, 4);
             });
         },
         "an entry's data is not before the central directory"},
        {"file mode on a folder name",
         [] { return withChange(1, [](ZipTestEntry& e) { e.mode = 0100644; }); },
         "an entry's name and type disagree"},
        {"folder mode on a file name",
         [] { return withChange(2, [](ZipTestEntry& e) { e.mode = 040755; }); },
         "an entry's name and type disagree"},
        {"setuid file", [] { return withChange(3, [](ZipTestEntry& e) { e.mode = 0104755; }); },
         "an entry carries a setuid, setgid or sticky bit"},
        {"sticky folder", [] { return withChange(1, [](ZipTestEntry& e) { e.mode = 041755; }); },
         "an entry carries a setuid, setgid or sticky bit"},
        {"folder with data", [] { return withChange(1, [](ZipTestEntry& e) { e.data = "x"; }); },
         "a directory entry carries data"},
        {"stored sizes disagree",
         [] { return withChange(2, [](ZipTestEntry& e) { e.compressedSize = 9; }); },
         "a stored entry's sizes disagree"},
        {"symbolic link",
         [] {
             // The mode's type bits alone mark the link. It is refused with unsafePath, where
             // structural faults use archiveInvalid.
             return withChange(2, [](ZipTestEntry& e) {
                 e.mode = 0120777;
                 e.data = "/etc/passwd";
             });
         },
         "the archive contains a symbolic link", GameErrorCode::unsafePath},
        {"fifo", [] { return withChange(2, [](ZipTestEntry& e) { e.mode = 010644; }); },
         "the archive contains a special file", GameErrorCode::unsafePath},
        {"reparse point",
         [] { return withChange(2, [](ZipTestEntry& e) { e.extraAttributes = 0x400; }); },
         "the archive contains a reparse point", GameErrorCode::unsafePath},
        {"reparse point from another host",
         [] {
             // The attribute must count for other hosts too. A check made only for the builder's
             // usual host would let this entry through.
             return withChange(2, [](ZipTestEntry& e) {
                 e.host = 0;
                 e.extraAttributes = 0x400;
             });
         },
         "the archive contains a reparse point", GameErrorCode::unsafePath},
        // Names and tree through the reader.
        {"path traversal",
         [] { return withChange(2, [](ZipTestEntry& e) { e.name = "Game.app/../../x"; }); },
         "an entry name has an unusable segment", GameErrorCode::unsafePath},
        {"absolute name",
         [] { return withChange(2, [](ZipTestEntry& e) { e.name = "/Game.app/x"; }); },
         "an entry name is absolute", GameErrorCode::unsafePath},
        {"duplicate name",
         [] {
             // The plist takes the name of entry 3, so the repetition only shows once that later
             // entry is read.
             return withChange(2, [](ZipTestEntry& e) { e.name = "Game.app/Contents/MacOS/Game"; });
         },
         "the archive repeats a name or mixes a file and a directory"},
        {"case-fold collision",
         [] {
             // The new name differs from Info.plist only in case. On a file system that ignores
             // case both would be the same file.
             auto e = gameEntries();
             e.push_back({.name = "Game.app/Contents/INFO.PLIST", .data = "x"});
             return withEntries(e);
         },
         "the archive repeats a name or mixes a file and a directory"},
        {"folder spelled two ways",
         [] {
             // Here the files themselves are distinct, but macos and MacOS are one folder spelled
             // in two ways. Comparing full paths alone would miss it.
             return withChange(2,
                               [](ZipTestEntry& e) { e.name = "Game.app/Contents/macos/Other"; });
         },
         "the archive spells one folder two ways"},
        {"sibling of the bundle",
         [] {
             // At the end of the list the stray file is refused as a second top-level item beside
             // the bundle.
             auto e = gameEntries();
             e.push_back({.name = "readme.txt", .data = "hi"});
             return withEntries(e);
         },
         "the archive does not contain exactly one application"},
        {"first entry is no bundle",
         [] {
             // The same stray file in first place gives a different reason: no top level was
             // specified, so the first entry is the one that has to name the application.
             auto e = gameEntries();
             e.insert(e.begin(), {.name = "readme.txt"});
             return withEntries(e);
         },
         "the application name is invalid"},
        {"top level is no bundle",
         [] { return withEntries(gameEntries()); },
         "the application name is invalid",
         GameErrorCode::archiveInvalid,
         {.topLevel = "Game.app/Contents"}},
        // Local headers.
        {"local signature",
         [] {
             return patched([](auto& z) { patchLE(z.bytes, z.localOffsets[2], 0x04034B51, 4); });
         },
         "a local header is malformed"},
        {"local header encrypted",
         [] { return patched([](auto& z) { patchLE(z.bytes, z.localOffsets[2] + 6, 1, 2); }); },
         "an entry is encrypted"},
        {"local method", [] { return withChange(3, [](ZipTestEntry& e) { e.localMethod = 0; }); },
         "a local header disagrees with the central directory (method)"},
        {"local flags",
         [] { return patched([](auto& z) { patchLE(z.bytes, z.localOffsets[2] + 6, 8, 2); }); },
         "a local header disagrees with the central directory (flags)"},
        {"local name bytes",
         [] {
             // Only the last letter differs and the length is the same, so the bytes of the name
             // have to be compared and not just its length.
             return withChange(
                 2, [](ZipTestEntry& e) { e.localName = "Game.app/Contents/Info.plisT"; });
         },
         "a local header disagrees with the central directory (name)"},
        {"local name length",
         [] { return withChange(2, [](ZipTestEntry& e) { e.localName = "Game.app/evil"; }); },
         "a local header disagrees with the central directory (name)"},
        {"local CRC-32", [] { return withChange(2, [](ZipTestEntry& e) { e.localCrc = 7; }); },
         "a local header disagrees with the central directory (sizes)"},
        {"local extra of 2 bytes",
         [] { return withChange(2, [](ZipTestEntry& e) { e.localExtra = "ab"; }); },
         "a local header has a malformed extra field"},
        {"local header in the directory",
         [] {
             // An offset 10 bytes before the directory passes the first pass, but the 30 fixed
             // bytes of a local header do not fit there. The second pass has to catch it.
             return patched([](auto& z) {
                 patchLE(z.bytes, z.centralOffsets[3] + 42, z.centralDirectoryOffset - 10, 4);
             });
         },
         "a local header is out of range"},
        {"data past the directory",
         [] {
             // The new last entry has 3 bytes of data and claims 200. Both sizes are raised
             // together, because a stored entry with unequal sizes would be refused earlier for
             // that reason.
             auto e = gameEntries();
             e.pop_back();
             e.push_back({.name = "Game.app/x",
                          .data = "abc",
                          .compressedSize = 200,
                          .uncompressedSize = 200});
             return withEntries(e);
         },
         "an entry's data runs past the central directory"},
        {"overlapping entries",
         [] {
             auto e = gameEntries();
             // The plist really has 8 bytes. With 9 it claims the first byte of the next local
             // header, the smallest possible overlap.
             e[2].compressedSize = e[2].uncompressedSize = 9;
             return withEntries(e);
         },
         "two entries overlap in the archive"},
        {"data descriptor that disagrees",
         [] {
             // The header's own values stay right; only the descriptor behind the data carries
             // another CRC-32.
             return withChange(2, [](ZipTestEntry& e) {
                 e.dataDescriptor = true;
                 e.descriptorCrc = 1;
             });
         },
         "an entry's data descriptor is missing or disagrees with the central directory"},
        // A comment that ends in a second directory: the last end record wins,
        // and its entry is refused against the local header it points at.
        {"comment hides a second directory",
         [] {
             test::ZipTestArchive real = test::buildZip(gameEntries());
             // The stored content equals that of the real plist, so sizes and CRC-32 agree with
             // the header it will point at. Only the name is left to tell them apart.
             test::ZipTestArchive fake =
                 test::buildZip({{.name = "Game.app/evil", .data = "<plist/>"}});
             std::string hidden = fake.bytes.substr(fake.centralDirectoryOffset);
             // The fake directory sits in the comment and points at the real plist's header.
             const std::uint64_t fakeCentral = real.bytes.size() + 0;
             // The fake directory holds one entry, starting at 0 in this string, so offset 42 is
             // that entry's local header offset.
             test::patchLE(hidden, 42, real.localOffsets[2], 4);
             // The end record closes the string, and its directory offset is 16 bytes into 22,
             // hence 6 from the end. The directory will begin where the real archive stops.
             test::patchLE(hidden, hidden.size() - 6, fakeCentral, 4);
             std::string bytes = real.bytes;
             // The real end record finishes with its comment length. Setting it to the size of the
             // hidden part turns that part into a valid comment, so both end records fit the file.
             test::patchLE(bytes, bytes.size() - 2, hidden.size(), 2);
             return bytes + hidden;
         },
         "a local header disagrees with the central directory (name)"},
    };
    for (const RefusalRow& row : rows) {
        SCOPED_TRACE(row.label);
        test::Sandbox sandbox;
        OpenArchive archive(sandbox, row.archive());
        try {
            readBoth(archive.fd(), row.limits);
            ADD_FAILURE() << "accepted";
        } catch (const GameError& e) {
            // The exact text is compared because many rows share one code; a row refused by the
            // wrong check must fail.
            EXPECT_EQ(e.reason, row.reason);
            EXPECT_EQ(e.code, row.code);
            // A refused archive has no HTTP side, so the status stays 0 and no delay is given.
            EXPECT_EQ(e.httpStatus, 0);
            EXPECT_EQ(e.retryAfterSeconds, std::nullopt);
        }
        // F_GETFD returns -1 for a closed descriptor. If the reader closed it on an error,
        // OpenArchive would later close a number it no longer owns.
        EXPECT_NE(::fcntl(archive.fd(), F_GETFD), -1) << "the caller's descriptor must stay open";
    }
}

TEST(ZipArchive, FindsTheEndRecordBehindComments) {
    const std::string fakeEnd = std::string("PK\x05\x06", 4) + std::string(18, '\0');
    // 65,535 is the largest value of the 16-bit comment length, so the search has to go back that
    // far. The fake record in the second row states no comment although "xyz" follows it, so it
    // does not end with the file and has to be passed over. In the last row the zero counts must
    // give way to the 64-bit ones.
    const std::vector<std::pair<std::string, ZipTestOptions>> rows{
        {"longest comment", {.comment = std::string(65'535, 'c')}},
        {"end signature inside the comment", {.comment = "abc" + fakeEnd + "xyz"}},
        {"64-bit records although nothing is saturated", {.zip64 = true}},
        {"64-bit records override the end record's counts",
         {.zip64 = true, .entriesOnDisk = 0, .totalEntries = 0}},
    };
    for (const auto& [label, options] : rows) {
        SCOPED_TRACE(label);
        test::Sandbox sandbox;
        OpenArchive archive(sandbox, test::buildZip(gameEntries(), options).bytes);
        EXPECT_EQ(readBoth(archive.fd()).entries.size(), 4u);
    }
}

TEST(ZipArchive, ProportionalCapAllows256TimesPlus4MiB) {
    // 1,000-byte archive: at most 1,000 * 256 + 4,194,304 = 4,450,304 bytes.
    auto archiveOf = [](std::uint32_t declared) {
        // The entry is deflated because a stored one must have equal sizes. Its data is never
        // unpacked here: the first pass judges the declared size alone.
        std::vector<ZipTestEntry> entries{
            {.name = "Game.app/x", .data = "abc", .deflate = true, .uncompressedSize = declared}};
        test::ZipTestArchive built = test::buildZip(entries, {});
        // The first build measures the archive and the second fills it up to 1,000 bytes with a
        // comment. The cap depends on the file size, so the length has to be exact.
        const std::size_t pad = 1000 - built.bytes.size();
        return test::buildZip(entries, {.comment = std::string(pad, ' ')}).bytes;
    };
    test::Sandbox sandbox;
    {
        OpenArchive archive(sandbox, archiveOf(4'450'304));
        EXPECT_EQ(ZipArchive::readCentralDirectory(archive.fd(), {}).unpackedBytes, 4'450'304u);
    }
    // One byte above the cap. The block above has closed its descriptor by now, so the same file
    // name can be written again.
    OpenArchive archive(sandbox, archiveOf(4'450'305));
    try {
        ZipArchive::readCentralDirectory(archive.fd(), {});
        ADD_FAILURE() << "accepted";
    } catch (const GameError& e) {
        EXPECT_EQ(e.reason, "the entries exceed the unpacked size limit");
    }
}

TEST(ZipArchive, AcceptsTouchingEntriesAndDataDescriptors) {
    std::vector<ZipTestEntry> entries = gameEntries();
    // With descriptors the values are repeated behind the data, and the overlap check must count
    // those bytes as part of the entry.
    entries[2].dataDescriptor = true;
    entries[3].dataDescriptor = true;
    test::Sandbox sandbox;
    const test::ZipTestArchive built = test::buildZip(entries);
    OpenArchive archive(sandbox, built.bytes);
    const ZipPlan plan = readBoth(archive.fd());
    // The descriptor's 16 bytes belong to the entry: the next header starts right after.
    EXPECT_EQ(plan.entries[2].dataOffset + plan.entries[2].compressedSize + 16,
              built.localOffsets[3]);
}

TEST(ZipArchive, ChecksOverlapsWhateverOrderTheDirectoryListsEntriesIn) {
    // The central directory lists the last two entries the other way round
    // than their data lies; the entry with the descriptor then ends last.
    const auto swappedLastTwo = [](std::vector<ZipTestEntry> entries) {
        test::ZipTestArchive built = test::buildZip(entries);
        const auto at = [&](std::size_t i) { return static_cast<std::ptrdiff_t>(i); };
        const std::size_t second = built.centralOffsets[2];
        const std::size_t last = built.centralOffsets[3];
        const std::size_t end = built.endOffset;
        std::string& b = built.bytes;
        // Exchanges the last two central entries as whole blocks. Their total length stays the
        // same, so the end record remains correct and no offset needs patching. The recorded
        // localOffsets still follow the build order, which is why the expectations below use index
        // 3 for the program and 2 for the plist.
        const std::string swapped = b.substr(last, end - last) + b.substr(second, last - second);
        std::copy(swapped.begin(), swapped.end(), b.begin() + at(second));
        return built;
    };
    std::vector<ZipTestEntry> entries = gameEntries();
    entries[3].dataDescriptor = true;
    test::Sandbox sandbox;
    {
        const test::ZipTestArchive built = swappedLastTwo(entries);
        OpenArchive archive(sandbox, built.bytes);
        const ZipPlan plan = readBoth(archive.fd());
        ASSERT_EQ(plan.entries.size(), 4u);
        EXPECT_EQ(plan.entries[2].path, "Game.app/Contents/MacOS/Game");
        EXPECT_EQ(plan.entries[2].dataOffset,
                  built.localOffsets[3] + 30 + plan.entries[2].path.size());
        EXPECT_EQ(plan.entries[3].path, "Game.app/Contents/Info.plist");
        EXPECT_EQ(plan.entries[3].dataOffset,
                  built.localOffsets[2] + 30 + plan.entries[3].path.size());
    }
    // The plist claims one byte of the next local header.
    entries[2].compressedSize = entries[2].uncompressedSize = 9;
    // Out of order, the plist is listed last although its data lies before the program's.
    // Comparing each entry only with the one listed before it would miss this overlap, so both
    // orders must give the same reason.
    for (const bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "listed out of order" : "listed in order");
        const test::ZipTestArchive built =
            swapped ? swappedLastTwo(entries) : test::buildZip(entries);
        OpenArchive archive(sandbox, built.bytes);
        try {
            readBoth(archive.fd());
            ADD_FAILURE() << "accepted";
        } catch (const GameError& e) {
            EXPECT_EQ(e.reason, "two entries overlap in the archive");
        }
    }
}

TEST(ZipArchive, PlanEntriesKeepEveryFieldAtFullWidth) {
    ZipEntry big;
    big.path = std::string(240, 'n');
    big.method = 8;
    // Both sizes and the header offset need more than 32 bits, so a list that stores them in
    // narrower fields would return other values.
    big.compressedSize = 0x1'2345'6789ull;
    big.uncompressedSize = 0x7'89AB'CDEFull;
    big.crc32 = 0xFEDCBA98;
    big.localHeaderOffset = 0x8'0000'0001ull;
    big.flags = 0xFFFF;
    big.executable = true;
    // Name and extra lengths are 16-bit fields, so 30 + 65,535 + 65,535 = 131,100 bytes is the
    // furthest the data can start from its local header.
    big.dataOffset = big.localHeaderOffset + 30 + 65'535 + 65'535;
    ZipEntry folder;
    folder.path = "Game.app/Contents";
    folder.isDirectory = true;
    folder.localHeaderOffset = 7;
    // Small, large and mostly default entries stand side by side, so a value that spills into its
    // neighbour shows up in the comparison.
    const std::vector<ZipEntry> given{folder, big, ZipEntry{.path = "x"}};
    ZipEntries entries(given);
    ASSERT_EQ(entries.size(), 3u);
    for (std::size_t i = 0; i < given.size(); ++i) {
        EXPECT_EQ(entries[i], given[i]) << i;
        EXPECT_EQ(entries.path(i), given[i].path);
        EXPECT_EQ(entries.isDirectory(i), given[i].isDirectory);
    }
    // The stored folder name ends in a slash and so has 18 bytes, one more than the path: 7 + 30 +
    // 18 = 55.
    entries.setDataOffset(0, 7 + 30 + 18);
    EXPECT_EQ(entries[0].dataOffset, 55u);
    // Setting one entry's offset must leave the next entry as it was.
    EXPECT_EQ(entries[1], big);
}

TEST(ZipArchive, RecognisesEveryDataDescriptorLayout) {
    ZipEntry entry;
    entry.crc32 = 0xA1B2C3D4;
    entry.compressedSize = 0x1111;
    entry.uncompressedSize = 0x2222;
    // The length is an optional 4 for the signature, 4 for the CRC-32 and twice the width for the
    // sizes. That gives 16, 24, 12 and 20 bytes for the four layouts.
    auto descriptor = [&](bool withSignature, int width, std::uint32_t crc) {
        std::string bytes;
        if (withSignature) test::putLE(bytes, 0x08074B50, 4);
        test::putLE(bytes, crc, 4);
        test::putLE(bytes, entry.compressedSize, width);
        test::putLE(bytes, entry.uncompressedSize, width);
        return bytes;
    };
    struct Row {
        std::string label;
        std::string bytes;
        std::uint64_t limit;  // bytes available before the central directory
        // Empty when the descriptor has to be refused.
        std::optional<std::uint64_t> length;
    };
    // The 20 bytes allowed in the first row would also hold an unsigned descriptor with 64-bit
    // sizes, so the layout must be chosen by its values and not by the room left. A limit of 23 is
    // one byte short of the 24 needed.
    const std::vector<Row> rows{
        {"signed, 32-bit sizes", descriptor(true, 4, entry.crc32) + "PK\x01\x02", 20, 16},
        {"signed, 64-bit sizes", descriptor(true, 8, entry.crc32), 24, 24},
        {"unsigned, 32-bit sizes", descriptor(false, 4, entry.crc32) + "PK\x01\x02", 16, 12},
        {"unsigned, 64-bit sizes", descriptor(false, 8, entry.crc32), 20, 20},
        {"descriptor cut by the central directory", descriptor(true, 8, entry.crc32), 23,
         std::nullopt},
        {"other CRC-32", descriptor(true, 4, 1), 16, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        test::Sandbox sandbox;
        // The descriptor starts at offset 100. The 30 bytes behind it keep the file going past the
        // limit, so it is the limit that stops the reader and not the end of the file.
        OpenArchive archive(sandbox, std::string(100, 'x') + row.bytes + std::string(30, 'y'));
        if (row.length) {
            EXPECT_EQ(ZipArchive::descriptorLength(archive.fd(), entry, 100, 100 + row.limit),
                      *row.length);
            continue;
        }
        try {
            ZipArchive::descriptorLength(archive.fd(), entry, 100, 100 + row.limit);
            ADD_FAILURE() << "accepted";
        } catch (const GameError& e) {
            EXPECT_EQ(
                e.reason,
                "an entry's data descriptor is missing or disagrees with the central directory");
        }
    }
}

TEST(ZipArchive, EntriesFromOtherHostsAreNeverExecutable) {
    std::vector<ZipTestEntry> entries = gameEntries();
    for (auto& e : entries) {
        // The program entry keeps its mode of 0100755. With another host named, that must not make
        // it executable.
        e.host = 0;
        e.extraAttributes = 0xFFFF & ~0x400;  // every DOS attribute but the reparse point
    }
    test::Sandbox sandbox;
    OpenArchive archive(sandbox, test::buildZip(entries).bytes);
    for (const ZipEntry& e : readBoth(archive.fd()).entries) EXPECT_FALSE(e.executable) << e.path;
}

TEST(ZipArchive, ReadsSizesFromThe64BitExtra) {
    std::vector<ZipTestEntry> entries = gameEntries();
    ZipTestEntry& game = entries[3];
    // Deflated here and not by the builder, because the extra fields must state the compressed
    // size before the archive is built.
    const std::string payload = test::rawDeflate(game.data);
    // Both 32-bit fields are saturated, which sends the reader to the extra block. The values
    // there are 3,000 first and the compressed size second, and the local header repeats them so
    // that the two headers agree.
    game.compressedSize = game.uncompressedSize = 0xFFFFFFFF;
    game.centralExtra = zip64Extra({3000, payload.size()});
    game.localExtra = zip64Extra({3000, payload.size()});
    game.rawData = payload;
    test::Sandbox sandbox;
    OpenArchive archive(sandbox, test::buildZip(entries).bytes);
    const ZipPlan plan = readBoth(archive.fd());
    EXPECT_EQ(plan.entries[3].uncompressedSize, 3000u);
    EXPECT_EQ(plan.entries[3].compressedSize, payload.size());
}

}  // namespace
}  // namespace tolvane
