#pragma once

// Here: Application Support is the XDG data home, $XDG_DATA_HOME or ~/.local/share (HostKit/Paths).

#include <filesystem>
#include <optional>
#include <string>

namespace tolvane {

// The application's folders: <Application Support>/Tolvane/Varirode for the
// release build, .../VarirodeDev for every other bundle identifier and for
// none, so a DEV build never touches release data. Nothing is created on
// disk.
struct MacPaths {
    std::filesystem::path base;

    explicit MacPaths(
        const std::optional<std::string>& bundleId,
        const std::optional<std::filesystem::path>& applicationSupport = std::nullopt);

    std::filesystem::path sessions() const { return base / "Sessions"; }
    std::filesystem::path games() const { return base / "Games"; }
    std::filesystem::path feedback() const { return base / "Feedback"; }
    std::filesystem::path installIdFile() const { return base / "install-id"; }

    // The user's data folder (XDG); without a home folder or $XDG_DATA_HOME the per-user
    // temporary root, and when even that cannot be had a path that cannot be created, so every
    // later write fails with an error the caller handles instead of landing somewhere
    // unexpected. The one rule for every store of this application.
    static std::filesystem::path applicationSupport();

    friend bool operator==(const MacPaths&, const MacPaths&) = default;
};

}  // namespace tolvane
