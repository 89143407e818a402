#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "TolvaneVarirodeMac/Rehearsal/PlatformFlowRun.hpp"

class QWidget;

namespace tolvane {

class AppWorkspace;

// The platform flow run's machine on this desktop: the Qt main loop, the flow window, the
// running applications and the outside tools. Lives on the main thread.
class QtPlatformFlowHost final : public PlatformFlowRun::Host {
public:
    // The probe tool gets this long before it is stopped; the main thread waits for it.
    static constexpr std::chrono::seconds toolLimit{60};

    // `workspace` answers for the frontmost application and activates the game; null: none.
    QtPlatformFlowHost(std::optional<std::string> bundleId, AppWorkspace* workspace);

    // Overrides of the output and console probes; empty: the system's own.
    std::function<std::optional<PlatformFlowRun::AudioOutput>()> readAudio;
    std::function<bool()> readConsole;
    // The flow window; by default the window that shows the participant screens.
    std::function<QWidget*()> window;

    double now() override;
    void pause(std::chrono::milliseconds duration) override;
    bool stopRequested() override { return stopRequested_; }
    std::optional<std::string> bundleId() override { return bundleId_; }
    std::string preferredLocalisation() override;
    std::optional<PlatformFlowRun::AudioOutput> audioOutput() override;
    bool consoleUnlocked() override;
    std::optional<std::string> windowPng() override;
    std::optional<PlatformFlowRun::ContentSize> contentSize() override;
    void setContentSize(PlatformFlowRun::ContentSize size) override;
    std::optional<std::int32_t> frontmostPid() override;
    std::optional<PlatformFlowRun::App> application(std::int32_t pid) override;
    void activate(const PlatformFlowRun::App& app) override;
    std::optional<std::string> runTool(const std::string& executable,
                                       const std::vector<std::string>& arguments) override;
    std::string gamesFolder() override;

private:
    QWidget* flowWindow();

    std::optional<std::string> bundleId_;
    AppWorkspace* workspace_;
    bool stopRequested_ = false;
};

}  // namespace tolvane
