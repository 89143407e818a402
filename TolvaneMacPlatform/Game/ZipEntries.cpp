/*
 * Packs ZipEntry values into small fixed-size records plus one shared string of paths, and builds
 * a full ZipEntry again on an indexed read. Entries go in through push_back, which checks that a
 * value fits the narrower record fields before it appends. The data offset may come later through
 * setDataOffset and is kept as a distance from the entry's local header. An index past the end
 * throws std::out_of_range, because lookups go through at().
 */
#include "TolvaneMacPlatform/Game/ZipEntries.hpp"

#include <limits>
#include <stdexcept>

namespace tolvane {

// Empty pieces are kept: "a//b" gives "a", "" and "b", and an empty path gives one empty segment.
std::vector<std::string> ZipEntry::segments() const {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        pieces.push_back(path.substr(start, slash == std::string::npos ? slash : slash - start));
        if (slash == std::string::npos) return pieces;
        start = slash + 1;
    }
}

std::vector<std::uint8_t> ZipEntry::nameBytes() const {
    std::vector<std::uint8_t> bytes(path.begin(), path.end());
    if (isDirectory) bytes.push_back('/');
    return bytes;
}

ZipEntries::ZipEntries(const std::vector<ZipEntry>& entries) {
    std::size_t pathBytes = 0;
    // Adding up the path lengths first lets both blocks reach their final size in one reservation.
    for (const ZipEntry& entry : entries) pathBytes += entry.path.size();
    reserve(entries.size(), pathBytes);
    for (const ZipEntry& entry : entries) push_back(entry);
}

ZipEntry ZipEntries::operator[](std::size_t index) const {
    const Record& r = records_.at(index);
    ZipEntry entry;
    entry.path.assign(paths_, r.pathStart, r.pathLength);
    entry.isDirectory = (r.bits & directoryBit) != 0;
    entry.method = (r.bits & deflatedBit) != 0 ? 8 : 0;
    entry.compressedSize = r.compressedSize;
    entry.uncompressedSize = r.uncompressedSize;
    entry.crc32 = r.crc32;
    entry.localHeaderOffset = r.localHeaderOffset;
    entry.flags = r.flags;
    entry.executable = (r.bits & executableBit) != 0;
    // With a header at 100 and a distance of 45 this gives 145, while a distance of 0 reads back
    // as 0, still unknown.
    entry.dataOffset = r.dataDistance == 0 ? 0 : r.localHeaderOffset + r.dataDistance;
    return entry;
}

// The view points into paths_, so a later push_back may leave it dangling.
std::string_view ZipEntries::path(std::size_t index) const {
    const Record& r = records_.at(index);
    return std::string_view(paths_).substr(r.pathStart, r.pathLength);
}

bool ZipEntries::isDirectory(std::size_t index) const {
    return (records_.at(index).bits & directoryBit) != 0;
}

void ZipEntries::reserve(std::size_t count, std::size_t pathBytes) {
    records_.reserve(count);
    paths_.reserve(pathBytes);
}

void ZipEntries::push_back(const ZipEntry& entry) {
    // The length test comes first, so the subtraction cannot wrap. Comparing this way also avoids
    // a sum that could overflow.
    if (entry.path.size() > std::numeric_limits<std::uint8_t>::max() ||
        paths_.size() > std::numeric_limits<std::uint32_t>::max() - entry.path.size()) {
        throw std::length_error("ZipEntries: path out of range");
    }
    // The record keeps the method as one bit, so another value could not be read back.
    if (entry.method != 0 && entry.method != 8) {
        throw std::invalid_argument("ZipEntries: method neither stored nor deflated");
    }
    Record r;
    r.compressedSize = entry.compressedSize;
    r.uncompressedSize = entry.uncompressedSize;
    r.localHeaderOffset = entry.localHeaderOffset;
    r.crc32 = entry.crc32;
    // The path goes at the end of paths_, so its start is the size before the append.
    r.pathStart = static_cast<std::uint32_t>(paths_.size());
    r.dataDistance =
        entry.dataOffset == 0 ? 0 : distanceOf(entry.localHeaderOffset, entry.dataOffset);
    r.flags = entry.flags;
    r.pathLength = static_cast<std::uint8_t>(entry.path.size());
    r.bits = static_cast<std::uint8_t>((entry.isDirectory ? directoryBit : 0) |
                                       (entry.executable ? executableBit : 0) |
                                       (entry.method == 8 ? deflatedBit : 0));
    records_.push_back(r);
    paths_ += entry.path;
}

void ZipEntries::setDataOffset(std::size_t index, std::uint64_t offset) {
    Record& r = records_.at(index);
    r.dataDistance = distanceOf(r.localHeaderOffset, offset);
}

// Refuses equal offsets too, since a distance of 0 would read back as unknown. The order test must
// precede the subtraction, which is unsigned and would wrap.
std::uint32_t ZipEntries::distanceOf(std::uint64_t localHeaderOffset, std::uint64_t dataOffset) {
    if (dataOffset <= localHeaderOffset ||
        dataOffset - localHeaderOffset > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("ZipEntries: data offset out of range");
    }
    return static_cast<std::uint32_t>(dataOffset - localHeaderOffset);
}

}  // namespace tolvane
