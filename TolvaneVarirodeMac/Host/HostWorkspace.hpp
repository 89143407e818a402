#pragma once

#include <memory>
#include <string>

#include "TolvaneVarirodeMac/Flow/ShellSeams.hpp"

namespace tolvane {

namespace hostkit {
class DisplaySleepInhibitor;
}

// The running applications of this desktop as the flow model asks for them: the owner of the
// active window, a process as an application bundle, activation through the window manager,
// the display held awake, and the file manager.
class HostWorkspace final : public AppWorkspace {
public:
    // `application` is the name the desktop shows beside the reason the display stays awake.
    explicit HostWorkspace(std::string application = "Tolvane Varirode");
    ~HostWorkspace() override;

    // The active window's process; its bundle identifier is empty when it runs from no bundle.
    std::optional<App> frontmost() override;
    // None when the process has ended or runs from no application bundle.
    std::optional<App> running(std::int32_t processID) override;
    std::optional<Instance> instance(std::int32_t processID) override;
    void activate(std::int32_t processID) override;
    // The desktop's screen saver inhibited, or else the X server's own screen saver suspended,
    // from `keep` true until `keep` false; both end with this process.
    void keepDisplayAwake(bool keep, const std::string& reason) override;
    // The file manager selects the file (on its own thread, so a slow file manager never holds
    // the window); where none answers, the desktop's opener shows the folder that holds it.
    void reveal(const std::filesystem::path& file) override;
    void openFolder(const std::filesystem::path& folder) override;

private:
    std::string application_;
    std::unique_ptr<hostkit::DisplaySleepInhibitor> awake_;
};

}  // namespace tolvane
