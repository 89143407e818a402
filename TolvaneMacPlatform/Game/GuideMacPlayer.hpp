#pragma once

// Here: the video plays through Qt Multimedia behind GuidePlaybackBackend
// (TolvaneVarirodeMac/Qt/QtGuidePlayback); callbacks come on the main queue (HostKit/Dispatch).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HostKit/Dispatch/MainQueue.hpp"
#include "TolvaneCore/Guide/GuidePlayback.hpp"
#include "TolvaneMacPlatform/Game/GuidePlaybackBackend.hpp"

namespace tolvane {

// Plays the verified local copy of the guide video for one viewing and makes sure it is watched
// from start to end: no skipping, no other rate than 1, paused while its window cannot be seen.
// Reports at most one of ended, failed or tampered, never after stop(); apart from that it tells
// when its window has been gone for one second. Main thread only.
class GuideMacPlayer final {
public:
    struct Parts {
        std::unique_ptr<GuidePlaybackBackend> backend;
        MainQueue* mainQueue = nullptr;
        // Monotonic seconds (the system uptime).
        std::function<double()> uptime;
        // The application is hidden as a whole.
        std::function<bool()> applicationHidden;
    };
    struct GuardStats {
        double frontier = 0;
        double budget = 0;
        double maxUnexplained = 0;
        double totalUnexplained = 0;
    };

    static constexpr double skipBudgetSeconds = 2.0;
    static constexpr std::chrono::milliseconds paneLeftDelay{1000};

    explicit GuideMacPlayer(Parts parts);
    ~GuideMacPlayer();
    GuideMacPlayer(const GuideMacPlayer&) = delete;
    GuideMacPlayer& operator=(const GuideMacPlayer&) = delete;

    // Loads the file and starts observing it; playback begins once the ready check passes.
    void start(const std::filesystem::path& file, std::int64_t contractSeconds);
    void toggle();
    // The window that hosts the video, or none when the video left its window.
    void windowChanged(const std::shared_ptr<GuidePlayerWindow>& window);
    void refreshVisibility();
    // Ends the player for good; no callback is called after this.
    void stop();

    bool isPlaying() const { return isPlaying_; }
    double elapsed() const { return elapsed_; }
    // The contract until the ready check passes, then the item's real duration.
    double total() const { return total_; }
    GuardStats guardStats() const;
    GuidePlaybackBackend& player() { return *backend_; }

    // Called after isPlaying, elapsed or total changed.
    std::function<void()> onPublishedChange;
    std::function<void()> onEnded;
    std::function<void()> onFailed;
    std::function<void()> onTampered;
    std::function<void()> onPaneLeft;
    std::function<void(const std::string&)> trace;
    std::function<bool()> windowVisibleOverride;

private:
    using Anchor = std::shared_ptr<GuideMacPlayer*>;
    using Weak = std::weak_ptr<GuideMacPlayer*>;

    bool visible() const;
    void takeSample(std::optional<float> rate);
    void judgeReady();
    void readyTracksLoaded(bool hasVideoTrack);
    void reachedEnd();
    void onStatus(GuidePlaybackBackend::Status status);
    void onTimeControl(GuidePlaybackBackend::TimeControl control, float rate);
    void onPeriodic(std::optional<double> seconds);
    bool expected() const;
    // Sets `finished` and calls the callback, unless finished or retired already. Must be the
    // last thing its caller does: the host may destroy the player from the callback.
    void finish(const std::function<void()>& callback);
    void publish();
    void removeWindowObservers();
    void emitTrace(const std::string& line) const;

    std::unique_ptr<GuidePlaybackBackend> backend_;
    MainQueue* mainQueue_;
    std::function<double()> uptime_;
    std::function<bool()> applicationHidden_;

    bool isPlaying_ = false;
    double elapsed_ = 0;
    double total_ = 0;

    std::vector<std::function<void()>> windowObservers_;
    bool itemCurrent_ = false;
    bool finished_ = false;
    std::int64_t contractSeconds_ = 0;
    bool readyWasOk_ = false;
    bool retired_ = false;
    bool userPaused_ = false;
    bool pausedByVisibility_ = false;
    std::weak_ptr<GuidePlayerWindow> window_;
    bool hasWindow_ = false;
    GuideFrontier motion_{skipBudgetSeconds};
    std::uint64_t detachGeneration_ = 0;
    Anchor anchor_;
};

}  // namespace tolvane
