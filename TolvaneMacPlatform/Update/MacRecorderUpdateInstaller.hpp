#pragma once

// Here: the bundle swapped with a renameat2 exchange under an flock lock file (HostKit/Files), its
// Info.plist read with libplist (HostKit/Bundle).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HostKit/Files/DirectoryIdentity.hpp"
#include "TolvaneMacPlatform/Update/UpdateSeams.hpp"

namespace tolvane {

// Replaces the running application's bundle in place by a newer release and
// starts the new version; the new version's first launch confirms itself and
// removes the kept copy of the old bundle.
//
// On disk, per install (one random UUID, lower case, names both folders):
//   <root>/<uuid>/                       staging, 0700: "download.zip", "Extracted",
//                                        then "activation.json", later "first-launch";
//                                        locked (flock) while its install runs
//   <app's folder>/.tolvane-update-<uuid>/<app name>
//                                        0700: the new bundle's copy, after the
//                                        exchange the old bundle (the backup)
//   <root>/<sha256 of the app path>.lock the update lock (flock), 0600
// The running process never deletes its own bundle, and a backup is only
// removed when its folder holds exactly the one bundle the record names.
class MacRecorderUpdateInstaller final : public UpdateInstalling {
public:
    struct Parts {
        std::filesystem::path runningApp;  // links are resolved here
        std::optional<std::string> bundleID;
        std::optional<std::string> version;  // CFBundleShortVersionString
        std::filesystem::path root;          // the update root
        std::shared_ptr<const UpdateArtifactExtracting> artifact;
        std::shared_ptr<const UpdateBundleSignatureChecking> signature;
        std::shared_ptr<const UpdateBundleSwapping> swapper;
        std::shared_ptr<const UpdateRelaunching> launcher;
        std::vector<std::string> arguments;  // for the new instance, unchanged
        // Called with the checked copy after its last check, right before the
        // exchange: where tests change the copy as an attacker would.
        std::function<void(const std::filesystem::path&)> beforeExchange;
    };

    // Reads the running identity of `parts.runningApp` now; touches no file.
    explicit MacRecorderUpdateInstaller(Parts parts);

    // The production installer for the bundle this process runs from:
    // identifier and version from its Info.plist, the update root "Updates"
    // beside "Sessions" (a given `updatesRoot` is honoured only in the DEV
    // build), and the system seams.
    static std::unique_ptr<MacRecorderUpdateInstaller> forBundle(
        const std::filesystem::path& bundle, std::vector<std::string> relaunchArguments,
        const std::optional<std::filesystem::path>& updatesRoot);

    // Returns when the new version runs. Throws UpdateInstallError
    // (moveToApplications, failed) and passes the download's, archive's and
    // file operations' errors and CancellationError through.
    void install(const RecorderRelease& release, const UpdateSource& source,
                 const std::function<void()>& onRestart, std::stop_token stop = {}) override;

    // True once: in the first launch of an activated update, after removing
    // the backup of the previous bundle. First removes what installs that
    // ended without finishing (a crash, a kill) left behind: the unpacked
    // release and a copy that was never exchanged. Never throws.
    bool acknowledgeFirstLaunch() const;

    const std::filesystem::path& root() const { return parts_.root; }
    const std::filesystem::path& runningApp() const { return parts_.runningApp; }
    std::filesystem::path lockFile() const;
    std::filesystem::path copyFolder(const std::string& id) const;

    struct Activation {
        std::string destination;
        std::string version;
        DirectoryIdentity previous;
        DirectoryIdentity installed;
        friend bool operator==(const Activation&, const Activation&) = default;
    };

private:
    enum class Rollback { alreadyLaunched, rolledBack, notRolledBack };

    Activation activate(const std::filesystem::path& bundle, const std::string& id,
                        const std::filesystem::path& stage, const std::string& version,
                        std::stop_token stop);
    Rollback recoverFailedRelaunch(const Activation& activation, const std::string& id,
                                   const std::filesystem::path& stage);
    bool removeBackup(const std::string& id, const DirectoryIdentity& expected) const;
    void sweepAbandoned() const;
    void verify(int bundleFD, const std::string& version) const;

    Parts parts_;
    std::optional<DirectoryIdentity> runningIdentity_;
};

}  // namespace tolvane
