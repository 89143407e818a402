#pragma once

#include "TolvaneVarirodeMac/Flow/ShellSeams.hpp"

namespace tolvane {

// The running applications of this desktop as the flow model asks for them: the owner of the
// active window, a process as an application bundle, activation through the window manager,
// and the file browser. Keeping the display awake is not done on this desktop.
class HostWorkspace final : public AppWorkspace {
public:
    // The active window's process; its bundle identifier is empty when it runs from no bundle.
    std::optional<App> frontmost() override;
    // None when the process has ended or runs from no application bundle.
    std::optional<App> running(std::int32_t processID) override;
    std::optional<Instance> instance(std::int32_t processID) override;
    void activate(std::int32_t processID) override;
    void keepDisplayAwake(bool) override {}
    // The desktop's opener shows the folder that holds the file; it cannot select the file.
    void reveal(const std::filesystem::path& file) override;
    void openFolder(const std::filesystem::path& folder) override;
};

}  // namespace tolvane
