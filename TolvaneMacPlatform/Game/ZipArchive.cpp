/*
 * Turns a ZIP archive's central directory into a checked plan without unpacking any data. The
 * first pass finds the end record, walks the directory header by header, adds up the sizes and
 * checks the tree of names. The second pass works on that plan: it compares the local headers with
 * the central entries, stores the data offsets and looks for overlaps. A failed check throws
 * GameError, so a plan is ready for use only after both passes have returned. The plan carries all
 * state between them.
 */
#include "TolvaneMacPlatform/Game/ZipArchive.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "TolvaneMacPlatform/Game/GameError.hpp"
#include "TolvaneMacPlatform/Game/GameFiles.hpp"
#include "TolvaneMacPlatform/Game/MacGamePackage.hpp"
#include "TolvaneMacPlatform/Game/ZipDirectoryPieces.hpp"

namespace tolvane::ZipArchive {

namespace {

constexpr std::uint32_t endSignature = 0x06054B50;
constexpr std::uint32_t locatorSignature = 0x07064B50;
constexpr std::uint32_t end64Signature = 0x06064B50;
constexpr std::uint32_t centralSignature = 0x02014B50;
constexpr std::uint32_t localSignature = 0x04034B50;
constexpr std::uint32_t descriptorSignature = 0x08074B50;

constexpr std::uint64_t endRecordBytes = 22;
// The comment length is a 16-bit field, so this is its largest value and bounds how far back the
// end record can start.
constexpr std::uint64_t maxCommentBytes = 65'535;
constexpr std::uint64_t locatorBytes = 20;
constexpr std::uint64_t end64ReadBytes = 56;
constexpr std::uint64_t localHeaderBytes = 30;

// A bomb is anything that unpacks to more than 256 times its size (plus
// 4 MiB of slack for tiny archives); nothing may unpack past 32 GiB.
constexpr std::uint64_t ratio = 256;
constexpr std::uint64_t absoluteCap = 34'359'738'368;  // 32 GiB
constexpr std::uint64_t slack = 4'194'304;             // 4 MiB
// This and the directory size limit are applied before memory is reserved from the end record's
// numbers, so a false count cannot claim an unbounded amount.
constexpr std::uint64_t maxEntries = 100'000;
constexpr std::uint64_t maxCentralDirectoryBytes = 67'108'864;  // 64 MiB

// Encrypted (bit 0), strongly encrypted (bit 6), masked local header (bit 13).
constexpr std::uint16_t encryptionFlags = 0x2041;
constexpr std::uint16_t descriptorFlag = 0x0008;
constexpr std::uint16_t zip64ExtraId = 0x0001;
constexpr std::uint32_t saturated32 = 0xFFFFFFFF;
constexpr std::uint16_t saturated16 = 0xFFFF;

[[noreturn]] void refuse(const char* reason) {
    throw GameError(GameErrorCode::archiveInvalid, reason);
}

[[noreturn]] void refuseUnsafe(const char* reason) {
    throw GameError(GameErrorCode::unsafePath, reason);
}

// Assembles a little-endian value whatever the byte order of the host. There is no bounds check:
// the caller must know that four bytes exist from `at`.
std::uint32_t u32At(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
           static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

std::uint16_t u16At(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

std::uint64_t u64At(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return static_cast<std::uint64_t>(u32At(bytes, at)) |
           static_cast<std::uint64_t>(u32At(bytes, at + 4)) << 32;
}

std::vector<std::string> splitKeepingEmpty(const std::string& text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = text.find('/', start);
        if (slash == std::string::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, slash - start));
        start = slash + 1;
    }
}

// Common form of both end records: the narrow fields are widened into it, and a 64-bit record
// replaces all four values at once.
struct EndValues {
    std::uint64_t entriesOnDisk = 0;
    std::uint64_t totalEntries = 0;
    std::uint64_t centralDirectorySize = 0;
    std::uint64_t centralDirectoryOffset = 0;
};

}  // namespace

ZipPlan readCentralDirectory(int fd, const ZipLimits& limits) {
    const std::uint64_t size = GameFiles::fileSize(fd);
    // An end record takes 22 bytes; in a smaller file the subtraction `size - window` below would
    // wrap around.
    if (size <= 21) refuse("the file is too small to be an archive");

    // Clamping the size before multiplying keeps the product from overflowing, and taking the
    // slack off before adding it back holds the cap at 32 GiB. A 1 MiB archive may unpack to 256 +
    // 4 = 260 MiB; from just under 128 MiB upwards the cap stays at 32 GiB.
    const std::uint64_t cap =
        std::min(std::min(size, absoluteCap) * ratio, absoluteCap - slack) + slack;
    const std::uint64_t limit = limits.unpackedBytes.value_or(cap);
    if (limit > cap) refuse("the declared unpacked size is out of proportion to the archive");

    // The end record is the last 22 bytes before a comment of at most 65,535
    // bytes that must run exactly to the end of the file. Without a comment
    // it is the file's last 22 bytes, the last place searched from: those
    // alone are read first, and the whole window only when they are not it.
    std::uint64_t window = endRecordBytes;
    std::vector<std::uint8_t> tail = GameFiles::readExactly(fd, size - window, window);
    if (u32At(tail, 0) != endSignature || u16At(tail, 20) != 0) {
        window = std::min(size, maxCommentBytes + endRecordBytes);
        tail = GameFiles::readExactly(fd, size - window, window);
    }
    std::optional<std::size_t> found;
    // `pos-- > 0` tests before it decrements, so position 0 is still tried. With a 10-byte comment
    // in a 1,000-byte window the record is found at 968, since 968 + 22 + 10 = 1,000; a signature
    // inside the comment is passed over unless its length fits too.
    for (std::size_t pos = static_cast<std::size_t>(window - endRecordBytes) + 1; pos-- > 0;) {
        if (u32At(tail, pos) != endSignature) continue;
        if (pos + endRecordBytes + u16At(tail, pos + 20) == window) {
            found = pos;
            break;
        }
    }
    if (!found) refuse("the archive has no end record");
    const std::uint64_t endOffset = size - window + *found;

    const std::size_t at = *found;
    const std::uint16_t thisDisk = u16At(tail, at + 4);
    const std::uint16_t centralDisk = u16At(tail, at + 6);
    EndValues values{u16At(tail, at + 8), u16At(tail, at + 10), u32At(tail, at + 12),
                     u32At(tail, at + 16)};
    // Neither this nor `spansDisks` is acted on until the locator has been looked for, because a
    // 64-bit record supersedes these values.
    const bool needsZip64 =
        thisDisk == saturated16 || centralDisk == saturated16 ||
        values.entriesOnDisk == saturated16 || values.totalEntries == saturated16 ||
        values.centralDirectorySize == saturated32 || values.centralDirectoryOffset == saturated32;
    const bool spansDisks = thisDisk != 0 || centralDisk != 0;

    std::uint64_t directoryEnd = endOffset;
    std::vector<std::uint8_t> locator;
    if (endOffset >= locatorBytes)
        locator = GameFiles::readExactly(fd, endOffset - locatorBytes, locatorBytes);
    if (!locator.empty() && u32At(locator, 0) == locatorSignature) {
        // A locator is honoured whether or not the end record needs it.
        if (u32At(locator, 4) != 0 || u32At(locator, 16) != 1)
            refuse("the archive spans several disks");
        const std::uint64_t z = u64At(locator, 8);
        const std::uint64_t loc = endOffset - locatorBytes;
        // The record must start before the locator with room for its 56 fixed bytes. Testing `z >=
        // loc` first keeps `loc - z` from wrapping.
        if (z >= loc || loc - z < end64ReadBytes) refuse("the 64-bit end record is misplaced");
        const std::vector<std::uint8_t> record = GameFiles::readExactly(fd, z, end64ReadBytes);
        if (u32At(record, 0) != end64Signature) refuse("the 64-bit end record is missing");
        // The stored size leaves out the signature and the size field itself, 12 bytes together.
        // Hence the minimum of 44 for a 56-byte record, and the 12 taken off the room before the
        // locator.
        const std::uint64_t recordSize = u64At(record, 4);
        if (recordSize < 44 || recordSize > loc - z - 12)
            refuse("the 64-bit end record is inconsistent");
        if (u32At(record, 16) != 0 || u32At(record, 20) != 0)
            refuse("the archive spans several disks");
        values =
            EndValues{u64At(record, 24), u64At(record, 32), u64At(record, 40), u64At(record, 48)};
        // The central directory must now end where the 64-bit record starts, not at the ordinary
        // end record.
        directoryEnd = z;
    } else if (needsZip64) {
        refuse("the archive needs a 64-bit end record that is missing");
    } else if (spansDisks) {
        refuse("the archive spans several disks");
    }

    if (values.entriesOnDisk != values.totalEntries) refuse("the archive entry counts disagree");
    if (values.totalEntries < 1 || values.totalEntries > maxEntries) {
        refuse("the archive has too many (or no) entries");
    }
    // The directory has to fill the space up to the end record exactly: 300 bytes at offset 5,000
    // need `directoryEnd` to be 5,300. The offset is compared first so that the subtraction cannot
    // wrap.
    if (values.centralDirectorySize > maxCentralDirectoryBytes ||
        values.centralDirectoryOffset > directoryEnd ||
        directoryEnd - values.centralDirectoryOffset != values.centralDirectorySize) {
        refuse("the central directory is not where the end record says");
    }

    ZipPlan plan;
    plan.centralDirectoryOffset = values.centralDirectoryOffset;
    plan.centralDirectorySize = values.centralDirectorySize;
    std::uint64_t total = 0;
    {
        // The directory is parsed a header at a time from 64 KiB pieces, so
        // only the compact plan grows with the entry count. Its paths take
        // less than the directory's bytes beyond the fixed 46 of each header;
        // that much is reserved and only what the paths fill becomes resident.
        ZipDirectoryPieces pieces(fd, values.centralDirectoryOffset, values.centralDirectorySize);
        const auto count = static_cast<std::size_t>(values.totalEntries);
        const std::uint64_t fixed = 46 * values.totalEntries;
        plan.entries.reserve(count,
                             static_cast<std::size_t>(values.centralDirectorySize > fixed
                                                          ? values.centralDirectorySize - fixed
                                                          : 0));
        for (std::uint64_t i = 0; i < values.totalEntries; ++i) {
            ByteReader reader(pieces.nextHeader());
            const ZipEntry entry = parseCentralEntry(reader, values.centralDirectoryOffset);
            // Subtracting from the limit avoids a sum that a huge declared size could overflow.
            // With a limit of 100 and 70 already counted, an entry of 40 is refused because 70 >
            // 100 - 40.
            if (entry.uncompressedSize > limit || total > limit - entry.uncompressedSize) {
                refuse("the entries exceed the unpacked size limit");
            }
            total += entry.uncompressedSize;
            plan.entries.push_back(entry);
        }
        if (pieces.left() != 0) refuse("the central directory has trailing bytes");
    }
    // The loop has already refused any total above the declared one, so a difference here can only
    // be a shortfall.
    if (limits.unpackedBytes && total != *limits.unpackedBytes) {
        refuse("the entries are smaller than the package declares");
    }
    plan.unpackedBytes = total;

    // Entry 0 exists because a count of zero was refused above. Without a given bundle path,
    // "Game.app/Contents/Info.plist" yields "Game.app", and a path without a slash is taken whole.
    const std::string_view first = plan.entries.path(0);
    const std::string bundlePath =
        limits.topLevel ? *limits.topLevel : std::string(first.substr(0, first.find('/')));
    if (!MacGamePackage::isBundlePath(bundlePath)) refuse("the application name is invalid");
    validateTree(plan.entries, splitKeepingEmpty(bundlePath));
    return plan;
}

// Fields are read in their stored order, so the reads whose results are dropped are still needed
// to move the reader on.
ZipEntry parseCentralEntry(ByteReader& reader, std::uint64_t cdOffset) {
    if (reader.u32() != centralSignature) refuse("a central directory entry is malformed");
    reader.u8();  // version made by: ZIP format version
    const std::uint8_t host = reader.u8();
    reader.u16();  // version needed
    ZipEntry entry;
    entry.flags = reader.u16();
    entry.method = reader.u16();
    reader.u16();  // modification time
    reader.u16();  // modification date
    entry.crc32 = reader.u32();
    const std::uint32_t compressed32 = reader.u32();
    const std::uint32_t uncompressed32 = reader.u32();
    const std::uint16_t nameLength = reader.u16();
    const std::uint16_t extraLength = reader.u16();
    const std::uint16_t commentLength = reader.u16();
    const std::uint16_t diskStart16 = reader.u16();
    reader.u16();  // internal attributes
    const std::uint32_t external = reader.u32();
    const std::uint32_t localOffset32 = reader.u32();
    const std::vector<std::uint8_t> nameBytes = reader.take(nameLength);
    // The extra field gets a reader of its own, so a block with a wrong length cannot run on into
    // the comment.
    ByteReader extra(reader.take(extraLength));
    reader.take(commentLength);

    entry.compressedSize = compressed32;
    entry.uncompressedSize = uncompressed32;
    entry.localHeaderOffset = localOffset32;
    std::uint64_t diskStart = diskStart16;
    bool seenZip64 = false;
    while (extra.remaining() > 0) {
        if (extra.remaining() < 4) refuse("an entry has a malformed extra field");
        const std::uint16_t id = extra.u16();
        const std::uint16_t length = extra.u16();
        ByteReader data(extra.take(length));
        if (id != zip64ExtraId) continue;
        if (seenZip64) refuse("an entry has two 64-bit extra fields");
        seenZip64 = true;
        // The 64-bit block holds only the values whose narrow field is saturated, in this fixed
        // order. If just the compressed size is saturated, it is the first eight bytes of the
        // block, so reordering these lines would put values in the wrong fields.
        if (uncompressed32 == saturated32) entry.uncompressedSize = data.u64();
        if (compressed32 == saturated32) entry.compressedSize = data.u64();
        if (localOffset32 == saturated32) entry.localHeaderOffset = data.u64();
        if (diskStart16 == saturated16) diskStart = data.u32();
    }

    if (diskStart != 0) refuse("an entry lives on another disk");
    if ((entry.flags & encryptionFlags) != 0) refuse("an entry is encrypted");
    if (entry.method != 0 && entry.method != 8)
        refuse("an entry uses an unsupported compression method");
    if (entry.localHeaderOffset >= cdOffset)
        refuse("an entry's data is not before the central directory");

    ZipName name = validateName(nameBytes);
    entry.path = std::move(name.path);
    entry.isDirectory = name.isDirectory;

    const bool reparsePoint = (external & 0x400) != 0;
    const bool carriesData = entry.compressedSize != 0 || entry.uncompressedSize != 0;
    // Host 3 is Unix, whose file mode sits in the upper 16 bits. For 0x81ED0000 the mode is
    // 0x81ED: type 0x8000 is a regular file, no special bit is set, and the owner-execute bit
    // 0x0040 marks it executable.
    if (host == 3) {
        const std::uint32_t mode = external >> 16;
        const std::uint32_t type = mode & 0xF000;
        const bool specialBits = (mode & 0x0E00) != 0;
        // Type 0 means that no file type was recorded. It is handled as a regular file, so a
        // directory name with it is refused.
        if (type == 0x8000 || type == 0) {
            if (entry.isDirectory) refuse("an entry's name and type disagree");
            if (specialBits) refuse("an entry carries a setuid, setgid or sticky bit");
            if (reparsePoint) refuseUnsafe("the archive contains a reparse point");
            entry.executable = (mode & 0x0040) != 0;
        } else if (type == 0x4000) {
            if (!entry.isDirectory) refuse("an entry's name and type disagree");
            if (specialBits) refuse("an entry carries a setuid, setgid or sticky bit");
            if (reparsePoint) refuseUnsafe("the archive contains a reparse point");
            if (carriesData) refuse("a directory entry carries data");
        } else if (type == 0xA000) {
            refuseUnsafe("the archive contains a symbolic link");
        } else {
            refuseUnsafe("the archive contains a special file");
        }
    } else {
        if (reparsePoint) refuseUnsafe("the archive contains a reparse point");
        if (entry.isDirectory && carriesData) refuse("a directory entry carries data");
    }
    // Method 0 keeps the data as it is, so both sizes must be equal. Directories were already held
    // to zero sizes above.
    if (entry.method == 0 && !entry.isDirectory && entry.compressedSize != entry.uncompressedSize) {
        refuse("a stored entry's sizes disagree");
    }
    return entry;
}

// A throw partway leaves offsets filled in for only some entries, so the caller must not go on
// with the plan after a failure.
void readLocalHeaders(int fd, ZipPlan& plan) {
    // Where an entry's data, and its descriptor, end.
    const auto endOf = [&](const ZipEntry& entry) {
        // The data offset must be set and this sum already checked for overflow, because the
        // descriptor is read from the position it gives.
        std::uint64_t end = entry.dataOffset + entry.compressedSize;
        if ((entry.flags & descriptorFlag) != 0) {
            end += descriptorLength(fd, entry, end, plan.centralDirectoryOffset);
        }
        return end;
    };
    // Entries mostly come in the order of their data: then each only has to
    // start where the one before it ends, and no list of spans is needed.
    bool inOrder = true;
    bool overlap = false;
    std::uint64_t previousStart = 0;
    std::uint64_t previousEnd = 0;
    for (std::size_t i = 0; i < plan.entries.size(); ++i) {
        ZipEntry entry = plan.entries[i];
        entry.dataOffset = localDataOffset(fd, entry, plan.centralDirectoryOffset);
        plan.entries.setDataOffset(i, entry.dataOffset);
        // The first test keeps the sum in the second from wrapping round to a small number that
        // would pass.
        if (entry.compressedSize > std::numeric_limits<std::uint64_t>::max() - entry.dataOffset ||
            entry.dataOffset + entry.compressedSize > plan.centralDirectoryOffset) {
            refuse("an entry's data runs past the central directory");
        }
        const std::uint64_t end = endOf(entry);
        // Each entry is compared with just the one before it, so `overlap` means something only
        // while the order holds. For spans 0–100, 200–300 and 100–200 the third sets both flags
        // although nothing overlaps; the sorted check below then decides.
        if (i > 0 && entry.localHeaderOffset < previousStart) inOrder = false;
        if (i > 0 && entry.localHeaderOffset < previousEnd) overlap = true;
        previousStart = entry.localHeaderOffset;
        previousEnd = end;
    }
    if (inOrder) {
        if (overlap) refuse("two entries overlap in the archive");
        return;
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    spans.reserve(plan.entries.size());
    // This relies on the data offsets stored by the loop above, and reads any descriptors a second
    // time.
    for (const ZipEntry& entry : plan.entries)
        spans.emplace_back(entry.localHeaderOffset, endOf(entry));
    std::stable_sort(spans.begin(), spans.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Once sorted, comparing neighbours is enough: a span that starts no earlier than its
    // predecessor's end also lies after all earlier ones. Gaps between entries are accepted.
    for (std::size_t i = 1; i < spans.size(); ++i) {
        if (spans[i].first < spans[i - 1].second) refuse("two entries overlap in the archive");
    }
}

std::uint64_t localDataOffset(int fd, const ZipEntry& entry, std::uint64_t centralDirectoryOffset) {
    const std::uint64_t offset = entry.localHeaderOffset;
    // The first test keeps the subtraction from wrapping when the offset lies beyond the
    // directory.
    if (offset > centralDirectoryOffset || centralDirectoryOffset - offset < localHeaderBytes) {
        refuse("a local header is out of range");
    }
    ByteReader header(GameFiles::readExactly(fd, offset, localHeaderBytes));
    if (header.u32() != localSignature) refuse("a local header is malformed");
    header.u16();  // version needed
    const std::uint16_t flags = header.u16();
    const std::uint16_t method = header.u16();
    header.u16();  // modification time
    header.u16();  // modification date
    const std::uint32_t crc = header.u32();
    const std::uint32_t compressed32 = header.u32();
    const std::uint32_t uncompressed32 = header.u32();
    const std::uint16_t nameLength = header.u16();
    const std::uint16_t extraLength = header.u16();
    if ((flags & encryptionFlags) != 0) refuse("an entry is encrypted");
    if (method != entry.method)
        refuse("a local header disagrees with the central directory (method)");
    // This bit must match because it decides how the sizes are compared below and whether a
    // descriptor is counted after the data. Differences in other flags, encryption aside, are
    // accepted.
    if ((flags & descriptorFlag) != (entry.flags & descriptorFlag)) {
        refuse("a local header disagrees with the central directory (flags)");
    }
    const std::vector<std::uint8_t> nameBytes = entry.nameBytes();
    if (nameLength != nameBytes.size()) {
        refuse("a local header disagrees with the central directory (name)");
    }

    ByteReader rest(GameFiles::readExactly(fd, offset + localHeaderBytes,
                                           static_cast<std::size_t>(nameLength) + extraLength));
    if (rest.take(nameLength) != nameBytes) {
        refuse("a local header disagrees with the central directory (name)");
    }
    std::uint64_t compressed = compressed32;
    std::uint64_t uncompressed = uncompressed32;
    bool seenZip64 = false;
    while (rest.remaining() > 0) {
        if (rest.remaining() < 4) refuse("a local header has a malformed extra field");
        const std::uint16_t id = rest.u16();
        const std::uint16_t length = rest.u16();
        ByteReader data(rest.take(length));
        // Only the first 64-bit block counts; the sizes are compared with the
        // central entry below either way.
        if (id != zip64ExtraId || seenZip64) continue;
        seenZip64 = true;
        if (uncompressed32 == saturated32) uncompressed = data.u64();
        if (compressed32 == saturated32) compressed = data.u64();
    }

    bool agrees;
    // With a descriptor, the sizes may have been unknown when the local header was written, so
    // zeros are accepted beside matching values. The CRC is not compared here but in
    // descriptorLength(). Without a descriptor all three must match.
    if ((entry.flags & descriptorFlag) == 0) {
        agrees = compressed == entry.compressedSize && uncompressed == entry.uncompressedSize &&
                 crc == entry.crc32;
    } else {
        agrees = (compressed == 0 || compressed == entry.compressedSize) &&
                 (uncompressed == 0 || uncompressed == entry.uncompressedSize);
    }
    if (!agrees) refuse("a local header disagrees with the central directory (sizes)");
    // The local extra field may differ in length from the central one, so the local length counts.
    // A header at 1,000 with a 12-byte name and 28 extra bytes puts the data at 1,070.
    return offset + localHeaderBytes + nameLength + extraLength;
}

// The signature is optional and the sizes may be 4 or 8 bytes wide, so four layouts are tried and
// the first whose CRC and sizes equal the central entry's wins. With 16 bytes left before `limit`,
// only the 16- and 12-byte layouts are tried; with none left, the entry is refused.
std::uint64_t descriptorLength(int fd, const ZipEntry& entry, std::uint64_t at,
                               std::uint64_t limit) {
    const std::uint64_t available = limit > at ? limit - at : 0;
    const std::vector<std::uint8_t> bytes = GameFiles::readExactly(
        fd, at, static_cast<std::size_t>(std::min<std::uint64_t>(24, available)));
    struct Layout {
        bool signed_;
        int sizeWidth;
        std::size_t length;
    };
    constexpr std::array<Layout, 4> layouts{Layout{true, 4, 16}, Layout{true, 8, 24},
                                            Layout{false, 4, 12}, Layout{false, 8, 20}};
    for (const Layout& layout : layouts) {
        if (bytes.size() < layout.length) continue;
        std::size_t pos = 0;
        if (layout.signed_) {
            // A CRC can happen to equal the signature. If the signed layouts then fail on their
            // values, the unsigned ones still get their turn.
            if (u32At(bytes, 0) != descriptorSignature) continue;
            pos = 4;
        }
        const std::uint32_t crc = u32At(bytes, pos);
        pos += 4;
        std::uint64_t compressed;
        std::uint64_t uncompressed;
        if (layout.sizeWidth == 4) {
            compressed = u32At(bytes, pos);
            uncompressed = u32At(bytes, pos + 4);
        } else {
            compressed = u64At(bytes, pos);
            uncompressed = u64At(bytes, pos + 8);
        }
        if (crc == entry.crc32 && compressed == entry.compressedSize &&
            uncompressed == entry.uncompressedSize) {
            return layout.length;
        }
    }
    refuse("an entry's data descriptor is missing or disagrees with the central directory");
}

}  // namespace tolvane::ZipArchive
