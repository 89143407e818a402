#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "TolvaneMacCore/Base/BuildMetadata.hpp"

namespace tolvane {

// The gate of every DEV-only mode, and what the self-tests need to know about
// the sibling test game and the sound output.
struct SelfTestPolicy final {
    SelfTestPolicy() = delete;

    static constexpr std::string_view devBundleId = BuildMetadata::devBundleId;
    static constexpr std::string_view gameBundleName = "Tolvane Test Game.app";

    // True only for the DEV identifier, compared exactly.
    static bool isEnabled(const std::optional<std::string>& bundleId) {
        return BuildMetadata::isDev(bundleId);
    }

    // A recording self-test plays the test game's tone through the speakers
    // otherwise: silent means muted, or a known volume of 0 or less. An
    // unknown volume, or one that is not a number, is not silent.
    static bool audioIsSilent(std::optional<float> volume, std::optional<bool> muted);

    // The test game beside the recorder's own bundle, with dot segments
    // resolved; nothing outside the DEV build. A requested path (relative to
    // the working directory) can only confirm that sibling: any other copy
    // of the game gives nothing, so an option never picks what is recorded.
    static std::optional<std::filesystem::path> gamePath(
        const std::optional<std::string>& bundleId, const std::filesystem::path& bundlePath,
        const std::optional<std::string>& requestedPath);
};

}  // namespace tolvane
