#pragma once

#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "HostKit/Files/DirectoryIdentity.hpp"
#include "TolvaneMacCore/Update/UpdateCatalog.hpp"

namespace tolvane {

// The installer's four seams to the system; one production implementation
// each, and fakes in tests.

// Downloads the release archive into a private staging folder, verifies it
// and unpacks it; answers <staging>/Extracted/<the archive's one bundle>.
class UpdateArtifactExtracting {
public:
    virtual ~UpdateArtifactExtracting() = default;
    virtual std::filesystem::path extract(const RecorderRelease& release,
                                          const UpdateSource& source,
                                          const std::filesystem::path& staging,
                                          std::stop_token stop) const = 0;
};

// Accepts a bundle only when its signature meets the running application's
// designated requirement; throws UpdateInstallError::failed otherwise. The
// bundle is an open descriptor of its folder: what is checked is the folder
// the caller holds, whatever its name leads to meanwhile.
class UpdateBundleSignatureChecking {
public:
    virtual ~UpdateBundleSignatureChecking() = default;
    virtual void verify(int bundleFD) const = 0;
};

// Whether the running bundle may be replaced where it lies, and the atomic
// exchange of two bundles.
class UpdateBundleSwapping {
public:
    virtual ~UpdateBundleSwapping() = default;
    // Throws UpdateInstallError::moveToApplications when it cannot be.
    virtual void preflight(const std::filesystem::path& application) const = 0;
    // Afterwards each item lies at the other's former place. Refuses with
    // UpdateInstallError::failed, changing nothing, unless `replacement` is
    // at the moment of the exchange a folder (not a link) of identity
    // `expected`.
    virtual void swap(const std::filesystem::path& running,
                      const std::filesystem::path& replacement,
                      const DirectoryIdentity& expected) const = 0;
};

// Starts a new instance of the bundle and makes sure it really is a new
// process of that application at that place.
class UpdateRelaunching {
public:
    virtual ~UpdateRelaunching() = default;
    virtual void relaunch(const std::filesystem::path& application, const std::string& bundleID,
                          const std::vector<std::string>& arguments) const = 0;
};

}  // namespace tolvane
