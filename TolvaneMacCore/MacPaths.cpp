#include "TolvaneMacCore/MacPaths.hpp"

#include <system_error>

#include "HostKit/Paths/StandardPaths.hpp"
#include "TolvaneMacCore/BuildMetadata.hpp"

namespace tolvane {

namespace {

// The user's data folder. Without a home folder or $XDG_DATA_HOME there is
// none: the per-user temporary root stands in, and when even that cannot be
// had, a path that cannot be created, so every later write fails with an
// error the caller handles instead of landing somewhere unexpected.
std::filesystem::path defaultApplicationSupport() {
    try {
        return StandardPaths::applicationSupport();
    } catch (const std::system_error&) {
    }
    try {
        return StandardPaths::temporaryRoot();
    } catch (const std::system_error&) {
    }
    return "/nonexistent";
}

}  // namespace

MacPaths::MacPaths(const std::optional<std::string>& bundleId,
                   const std::optional<std::filesystem::path>& applicationSupport) {
    const std::filesystem::path root =
        applicationSupport ? *applicationSupport : defaultApplicationSupport();
    const bool release = bundleId && *bundleId == BuildMetadata::releaseBundleId;
    base = root / "Tolvane" / (release ? "Varirode" : "VarirodeDev");
}

}  // namespace tolvane
