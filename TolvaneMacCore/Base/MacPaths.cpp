#include "TolvaneMacCore/Base/MacPaths.hpp"

#include <system_error>

#include "HostKit/Paths/StandardPaths.hpp"
#include "TolvaneMacCore/Base/BuildMetadata.hpp"

namespace tolvane {

std::filesystem::path MacPaths::applicationSupport() {
    try {
        return StandardPaths::applicationSupport();
    } catch (const std::system_error&) {
        // No home folder and no $XDG_DATA_HOME: the next place stands in.
    }
    try {
        return StandardPaths::temporaryRoot();
    } catch (const std::system_error&) {
        // Not even a temporary root: the path below can never be created.
    }
    return "/nonexistent";
}

MacPaths::MacPaths(const std::optional<std::string>& bundleId,
                   const std::optional<std::filesystem::path>& applicationSupport) {
    const std::filesystem::path root =
        applicationSupport ? *applicationSupport : MacPaths::applicationSupport();
    const bool release = bundleId && *bundleId == BuildMetadata::releaseBundleId;
    base = root / "Tolvane" / (release ? "Varirode" : "VarirodeDev");
}

}  // namespace tolvane
