#include "TolvaneVarirodeMac/Host/HostWorkspace.hpp"

#include "HostKit/Workspace/OpenURL.hpp"
#include "HostKit/Workspace/Processes.hpp"
#include "HostKit/Workspace/WindowFocus.hpp"

namespace tolvane {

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

void HostWorkspace::reveal(const std::filesystem::path& file) {
    (void)openURL(file.parent_path().string());
}

void HostWorkspace::openFolder(const std::filesystem::path& folder) {
    (void)openURL(folder.string());
}

}  // namespace tolvane
