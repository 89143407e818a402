/*
 * Supplies the update model with its real surroundings: the running bundle, the user's defaults
 * folder, the network transport and the installer. Plain values are filled in at once, while the
 * installer and transport are handed over as factories that the model's constructor calls once it
 * has worked out its relaunch arguments and source. A missing bundle or defaults folder does not
 * stop the setup.
 */
#include "HostKit/Bundle/InfoPlistStrings.hpp"
#include "HostKit/Bundle/RunningBundle.hpp"
#include "HostKit/Paths/StandardPaths.hpp"
#include "HostKit/Workspace/InstanceLaunch.hpp"
#include "TolvaneMacPlatform/Update/MacRecorderUpdateInstaller.hpp"
#include "TolvaneMacPlatform/Update/MacUpdateCatalogTransport.hpp"
#include "TolvaneVarirodeMac/Update/RecorderUpdateModel.hpp"

namespace tolvane {

namespace {

// The production installer as the model uses it; without a bundle (a
// program started outside one) it refuses every install.
class BundleInstaller final : public RecorderUpdateModel::Installer {
public:
    explicit BundleInstaller(std::unique_ptr<MacRecorderUpdateInstaller> installer)
        : installer_(std::move(installer)) {}

    void install(const RecorderRelease& release, const UpdateSource& source,
                 const std::function<void()>& onRestart, std::stop_token stop) override {
        // The model's install task catches this and reports it as a failed install.
        if (!installer_) throw UpdateInstallError(UpdateInstallError::Code::failed);
        installer_->install(release, source, onRestart, stop);
    }
    // Without a bundle the answer is false, so the model's first refresh goes on to an ordinary
    // check.
    bool acknowledgeFirstLaunch() override {
        return installer_ && installer_->acknowledgeFirstLaunch();
    }

private:
    std::unique_ptr<MacRecorderUpdateInstaller> installer_;
};

}  // namespace

RecorderUpdateModel::Parts RecorderUpdateModel::production(std::vector<std::string> arguments,
                                                           bool enabled, std::string_view bundleID,
                                                           std::shared_ptr<MainQueue> mainQueue,
                                                           std::function<void()> terminate) {
    Parts parts;
    parts.arguments = std::move(arguments);
    parts.enabled = enabled;
    parts.bundleID = std::string(bundleID);
    const auto bundle = hostkit::RunningBundle::path();
    // The same version the platform client sends: the running bundle's.
    parts.installedVersion = hostkit::RunningBundle::string("CFBundleShortVersionString");
    // On failure defaults stays null, which the model tests before each read or write of the
    // requirement.
    try {
        parts.defaults =
            std::make_shared<UserDefaults>(StandardPaths::userDefaultsFolder(bundleID));
    } catch (const std::exception&) {
        // Without a home folder the requirement lives in memory only.
    }
    parts.mainQueue = std::move(mainQueue);
    // Captures the bundle path by value, because the factory runs after this function has
    // returned.
    parts.makeInstaller =
        [bundle](const std::vector<std::string>& relaunchArguments,
                 const std::optional<std::filesystem::path>& root) -> std::shared_ptr<Installer> {
        if (!bundle) return std::make_shared<BundleInstaller>(nullptr);
        return std::make_shared<BundleInstaller>(
            MacRecorderUpdateInstaller::forBundle(*bundle, relaunchArguments, root));
    };
    // Copies the identifier into a string, since the view passed in may no longer be valid when
    // the factory runs.
    parts.makeTransport = [id = std::string(bundleID)] {
        return std::make_shared<const MacUpdateCatalogTransport>(id);
    };
    parts.terminate = std::move(terminate);
    parts.processID = [] { return static_cast<std::int32_t>(InstanceLaunch::currentProcess()); };
    return parts;
}

}  // namespace tolvane
