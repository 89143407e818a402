#pragma once

#include "TolvaneMacPlatform/Update/UpdateSeams.hpp"

namespace tolvane {

// Replaces the running bundle in one atomic exchange of two names, so that
// neither bundle is ever absent; refuses where that cannot be done.
class AtomicUpdateBundleSwap final : public UpdateBundleSwapping {
public:
    // .../AppTranslocation/<UUID>/d/<bundle>: a read-only copy the system
    // runs an application from; it can never replace itself there.
    static bool isTranslocated(const std::filesystem::path& url);

    // moveToApplications when translocated, when the bundle or its folder
    // cannot be written, or on a read-only or unreadable volume.
    void preflight(const std::filesystem::path& application) const override;
    // moveToApplications when the exchange is refused for lack of
    // permission, a read-only volume, a file system without it, or two
    // volumes; failed for any other errno, and when the replacement is not
    // the expected folder; a GameError when a parent folder cannot be opened.
    void swap(const std::filesystem::path& running, const std::filesystem::path& replacement,
              const DirectoryIdentity& expected) const override;
};

}  // namespace tolvane
