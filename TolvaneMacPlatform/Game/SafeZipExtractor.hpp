#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "TolvaneMacPlatform/Game/ZipArchive.hpp"

namespace tolvane {

// Fingerprint of one file that launches the application, kept so a copy can
// be checked again right before it runs.
struct GuardedFile {
    std::string relativePath;  // inside the bundle: "Contents/Info.plist", "Contents/MacOS/Game"
    std::uint64_t size = 0;
    std::array<std::uint8_t, 32> sha256{};

    friend bool operator==(const GuardedFile&, const GuardedFile&) = default;
};

struct ExtractionSummary {
    int files = 0;
    int directories = 0;
    std::uint64_t bytes = 0;           // equals the plan's unpackedBytes on success
    std::vector<GuardedFile> guarded;  // in entry order

    friend bool operator==(const ExtractionSummary&, const ExtractionSummary&) = default;
};

// Writes a checked plan below a folder held open as a descriptor. No path
// string ever reaches the file system: every folder is created and opened
// relative to its parent, every file is created exclusively without following
// links, and every byte is counted and checked against the declared sizes and
// CRC-32. The central directory and each local header are read again first,
// so an archive that changed after it was checked is refused.
namespace SafeZipExtractor {

// Folders below "Contents" whose files are fingerprinted.
inline const std::vector<std::string> codeFolders{"MacOS",   "Frameworks",  "PlugIns",
                                                  "Library", "XPCServices", "Helpers"};

// `plan` must come from readCentralDirectory then readLocalHeaders on the
// same descriptor with the same `limits`. `cancelled` is asked between
// entries and between chunks of at most 128 KiB; a stop throws CancellationError.
// Other failures throw GameError. The caller owns both descriptors.
ExtractionSummary extract(int archiveFD, const ZipPlan& plan, const ZipLimits& limits,
                          int destinationFD, const std::function<bool()>& cancelled);

// The path inside the bundle when the file launches the application.
std::optional<std::string> guardedRelativePath(const std::vector<std::string>& segments,
                                               std::size_t bundleDepth);

}  // namespace SafeZipExtractor

}  // namespace tolvane
