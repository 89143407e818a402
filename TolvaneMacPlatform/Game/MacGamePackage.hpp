#pragma once

// Here: no OS call; plain checks of the platform's reply (hex digests through HostKit/Crypto).

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TolvaneCore/Base/URL.hpp"
#include "TolvaneCore/Json/JSONValue.hpp"

namespace tolvane {

// The checked description of the private game build the platform offers:
// where to fetch it and until when, its digest and sizes, and the path of the
// application bundle inside the archive.
struct MacGamePackage {
    URL downloadURL;
    std::int64_t downloadExpiresAtUnixMs = 0;
    std::string sha256;  // 64 lower-case hexadecimal characters
    std::int64_t bytes = 0;
    std::int64_t unpackedBytes = 0;
    std::string executable;  // the bundle path inside the archive

    static constexpr std::string_view kind = "macos_private";
    static constexpr std::int64_t maxBytes = 8'589'934'592;           // 8 GiB
    static constexpr std::int64_t maxUnpackedBytes = 34'359'738'368;  // 32 GiB
    static constexpr std::string_view allowedNameCharacters =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_. -";

    // The download policy's check of an address: the accepted URL, or none.
    using DownloadAddressCheck = std::function<std::optional<URL>(std::string_view)>;

    // None when there is no dictionary or it describes another kind of
    // delivery; throws GameError ("invalid_response") for a private package
    // that fails any check.
    static std::optional<MacGamePackage> parse(const std::optional<JSONValue::Object>& delivery,
                                               const DownloadAddressCheck& validateDownloadAddress);

    // "Game.app", or "Folder/Game.app" whose folder is not itself a bundle.
    static bool isBundlePath(std::string_view path);
    static bool isSafeSegment(std::string_view segment);

    // `executable` split at "/", keeping empty pieces.
    std::vector<std::string> bundleSegments() const;

    // A whole number below 9e15 in magnitude; booleans, strings, fractions
    // and NaN give none.
    static std::optional<std::int64_t> integer(const std::optional<JSONValue>& value);

    // The 32 bytes of a digest already checked to be 64 lower-case hex digits.
    static std::array<std::uint8_t, 32> sha256Bytes(std::string_view hex);

    friend bool operator==(const MacGamePackage&, const MacGamePackage&) = default;
};

}  // namespace tolvane
