#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "TolvaneVarirodeMac/PlatformFlowRun.hpp"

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

    // Overrides, for a rehearsal that brings its own probes; each empty by default.
    std::function<std::optional<PlatformFlowRun::AudioOutput>()> readAudio;
    std::function<bool()> readConsole;
    // The flow window; by default the largest visible top-level window of this process.
    std::function<QWidget*()> window;

    double now() override;
    void pause(std::chrono::milliseconds duration) override;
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

    // The default sink's state from "pactl": muted, and the lowest channel volume as a
    // fraction; none when pactl cannot tell.
    static std::optional<PlatformFlowRun::AudioOutput> pulseOutput();
    // The login session of this process ("loginctl"), when it has one: active and not locked.
    // Without a login session, a reachable X display counts as the console.
    static bool loginSessionUnlocked();

private:
    QWidget* flowWindow();

    std::optional<std::string> bundleId_;
    AppWorkspace* workspace_;
};

}  // namespace tolvane
