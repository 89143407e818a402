#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "TolvaneMacPlatform/Game/ByteReader.hpp"
#include "TolvaneMacPlatform/Game/ZipEntries.hpp"

namespace tolvane {

// What the caller knows of an archive before reading it.
struct ZipLimits {
    // Path of the application bundle inside the archive ("Game.app" or
    // "Folder/Game.app"); none: the first segment of the first entry.
    std::optional<std::string> topLevel = {};
    // Declared total of the uncompressed sizes; none: only the proportional
    // cap applies.
    std::optional<std::uint64_t> unpackedBytes = {};

    friend bool operator==(const ZipLimits&, const ZipLimits&) = default;
};

// The checked plan of an archive.
struct ZipPlan {
    ZipEntries entries;  // central-directory order
    std::uint64_t centralDirectoryOffset = 0;
    std::uint64_t centralDirectorySize = 0;
    std::uint64_t unpackedBytes = 0;  // sum of the uncompressed sizes

    friend bool operator==(const ZipPlan&, const ZipPlan&) = default;
};

// A checked entry name.
struct ZipName {
    std::string path;
    std::vector<std::string> segments;
    bool isDirectory = false;

    friend bool operator==(const ZipName&, const ZipName&) = default;
};

// The reader of the strict ZIP subset that game packages and updates use.
// Nothing in an archive is trusted: every count, size and offset is checked
// against the file and against the others before it is used, and anything
// outside the subset is refused with a GameError and an English reason.
// Pure functions; the caller owns the descriptor.
namespace ZipArchive {

// First pass: end record (and 64-bit end record), the whole central
// directory, every name, the sizes against the limits and the tree. Every
// dataOffset of the result is still 0.
ZipPlan readCentralDirectory(int fd, const ZipLimits& limits);

// Second pass: each local header against its central entry; fills in the
// data offsets, accounts for data descriptors and refuses overlaps.
void readLocalHeaders(int fd, ZipPlan& plan);

// Offset of the entry's data, after checking its local header.
std::uint64_t localDataOffset(int fd, const ZipEntry& entry, std::uint64_t centralDirectoryOffset);

// Length of the data descriptor found at `at` (just after the entry's data),
// which must lie wholly before `limit`.
std::uint64_t descriptorLength(int fd, const ZipEntry& entry, std::uint64_t at,
                               std::uint64_t limit);

// One central directory header at the reader's position; advances past it.
ZipEntry parseCentralEntry(ByteReader& reader, std::uint64_t cdOffset);

// Checks one stored entry name; refuses anything that could escape the
// destination, confuse the file system or hide characters.
ZipName validateName(const std::vector<std::uint8_t>& nameBytes);

// Checks all entries together: exactly one application bundle at `bundle`
// and nothing beside it, no name twice (case- and normalization-
// insensitively), no path both a file and a folder, one spelling per
// folder, at most 150,000 files and folders.
void validateTree(const ZipEntries& entries, const std::vector<std::string>& bundle);
void validateTree(const std::vector<ZipEntry>& entries, const std::vector<std::string>& bundle);

}  // namespace ZipArchive

}  // namespace tolvane
