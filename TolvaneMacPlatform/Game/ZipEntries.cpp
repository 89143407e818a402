#include "TolvaneMacPlatform/Game/ZipEntries.hpp"

#include <limits>
#include <stdexcept>

namespace tolvane {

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
    for (const ZipEntry& entry : entries) pathBytes += entry.path.size();
    reserve(entries.size(), pathBytes);
    for (const ZipEntry& entry : entries) push_back(entry);
}

ZipEntry ZipEntries::operator[](std::size_t index) const {
    const Record& r = records_.at(index);
    ZipEntry entry;
    entry.path.assign(paths_, r.pathStart, r.pathLength);
    entry.isDirectory = (r.bits & directoryBit) != 0;
    entry.method = r.method;
    entry.compressedSize = r.compressedSize;
    entry.uncompressedSize = r.uncompressedSize;
    entry.crc32 = r.crc32;
    entry.localHeaderOffset = r.localHeaderOffset;
    entry.flags = r.flags;
    entry.executable = (r.bits & executableBit) != 0;
    entry.dataOffset = r.dataOffset;
    return entry;
}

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
    // Checked names are at most 240 bytes and a plan at most 100,000
    // entries, far inside both widths.
    if (entry.path.size() > std::numeric_limits<std::uint16_t>::max() ||
        paths_.size() > std::numeric_limits<std::uint32_t>::max() - entry.path.size()) {
        throw std::length_error("ZipEntries: path out of range");
    }
    Record r;
    r.compressedSize = entry.compressedSize;
    r.uncompressedSize = entry.uncompressedSize;
    r.localHeaderOffset = entry.localHeaderOffset;
    r.dataOffset = entry.dataOffset;
    r.crc32 = entry.crc32;
    r.pathStart = static_cast<std::uint32_t>(paths_.size());
    r.pathLength = static_cast<std::uint16_t>(entry.path.size());
    r.flags = entry.flags;
    r.method = entry.method;
    r.bits = static_cast<std::uint8_t>((entry.isDirectory ? directoryBit : 0) |
                                       (entry.executable ? executableBit : 0));
    records_.push_back(r);
    paths_ += entry.path;
}

void ZipEntries::setDataOffset(std::size_t index, std::uint64_t offset) {
    records_.at(index).dataOffset = offset;
}

}  // namespace tolvane
