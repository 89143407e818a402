#include "TolvaneVarirodeMac/Host/HostWorkspace.hpp"

#include <thread>
#include <utility>

#include "HostKit/Session/DisplaySleepInhibitor.hpp"
#include "HostKit/Session/FileManagerItems.hpp"
#include "HostKit/Workspace/OpenURL.hpp"
#include "HostKit/Workspace/Processes.hpp"
#include "HostKit/Workspace/WindowFocus.hpp"

namespace tolvane {

HostWorkspace::HostWorkspace(std::string application) : application_(std::move(application)) {}

HostWorkspace::~HostWorkspace() = default;

std::optional<AppWorkspace::App> HostWorkspace::frontmost() {
    const std::optional<std::int32_t> pid = hostkit::activeWindowProcess();
    if (!pid) return std::nullopt;
    if (auto app = running(*pid)) return app;
    return App{*pid, std::string()};
}

std::optional<AppWorkspace::App> HostWorkspace::running(std::int32_t processID) {
    const std::optional<hostkit::RunningApplication> app = hostkit::runningApplication(processID);
    if (!app) return std::nullopt;
    return App{app->pid, app->bundleIdentifier.value_or(std::string())};
}

std::optional<AppWorkspace::Instance> HostWorkspace::instance(std::int32_t processID) {
    const std::optional<hostkit::RunningApplication> app = hostkit::runningApplication(processID);
    if (!app) return std::nullopt;
    return Instance{app->bundleIdentifier.value_or(std::string()), app->bundlePath,
                    app->launchDate};
}

void HostWorkspace::activate(std::int32_t processID) {
    (void)hostkit::activateProcessWindow(processID);
}

void HostWorkspace::keepDisplayAwake(bool keep, const std::string& reason) {
    if (!keep) {
        awake_.reset();
        return;
    }
    // A second request while one is held keeps the first.
    if (!awake_) awake_ = std::make_unique<hostkit::DisplaySleepInhibitor>(application_, reason);
}

void HostWorkspace::reveal(const std::filesystem::path& file) {
    std::thread([file] {
        if (!hostkit::FileManagerItems::show(file)) (void)openURL(file.parent_path().string());
    }).detach();
}

void HostWorkspace::openFolder(const std::filesystem::path& folder) {
    (void)openURL(folder.string());
}

}  // namespace tolvane
