#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "HostKit/Crypto/SHA256.hpp"

namespace tolvane {

// The processor the game must carry code for.
struct HostCPU {
    bool isArm64 = false;
    bool hasRosetta = false;
    friend bool operator==(const HostCPU&, const HostCPU&) = default;
};

// What an inspection found: the declared application and its launch names.
struct BundleIdentity {
    std::string appName;                 // the declared path, one or two segments
    std::string bundleId;                // CFBundleIdentifier
    std::string executableName;          // CFBundleExecutable
    std::string executableRelativePath;  // "Contents/MacOS/" + executableName
    friend bool operator==(const BundleIdentity&, const BundleIdentity&) = default;
};

// Whether an unpacked folder is exactly the declared application and can run here, and the
// fingerprints of its launch files. Everything goes through descriptors, opens no link, and
// compares names byte for byte with the real listing. Throws GameError (status 0).
struct GameBundle final {
    GameBundle() = delete;

    static constexpr std::size_t headerBytes = 4096;  // read once from the executable

    struct Fingerprint {
        std::uint64_t size = 0;
        SHA256::Digest sha256{};
    };

    using ReadAt =
        std::function<std::vector<std::uint8_t>(std::uint64_t offset, std::size_t count)>;

    // `gameDirectory` is not consumed; every descriptor opened here is closed before returning.
    static BundleIdentity inspect(int gameDirectory, const std::string& appName,
                                  const HostCPU& host);
    // Accepts a Mach-O executable (thin or fat) with a slice for `host`, or, on this x86-64 host,
    // an ELF64 little-endian x86-64 executable.
    static void checkSlice(const std::vector<std::uint8_t>& head, std::uint64_t fileSize,
                           const HostCPU& host, const ReadAt& read);
    static Fingerprint fingerprint(int directoryFD, const std::string& name);
    // A new descriptor for the folder `segments` lead to; an empty list duplicates `directoryFD`.
    static int openDirectory(int directoryFD, const std::vector<std::string>& segments);
};

}  // namespace tolvane
