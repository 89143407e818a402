#pragma once

#include <filesystem>
#include <functional>
#include <optional>

namespace tolvane {

// The media player under the guide player: one item at a time, its status, its end and failure,
// jumps of its clock, its time-control status and rate, its position and duration. Every event
// is delivered on the main thread. The rate is the effective one: 0 while paused.
class GuidePlaybackBackend {
public:
    enum class Status { unknown, readyToPlay, failed };
    enum class TimeControl { paused, waitingToPlay, playing };

    struct Events {
        std::function<void(Status)> statusChanged;
        std::function<void()> playedToEnd;
        std::function<void()> failedToPlayToEnd;
        std::function<void()> timeJumped;
        // With the rate read at the same moment; also once with the initial values.
        std::function<void(TimeControl, float rate)> timeControlChanged;
        std::function<void(float rate)> rateChanged;
        // Every 0.25 s of playback time: the position in seconds, none when not numeric.
        std::function<void(std::optional<double> seconds)> periodicTime;
    };

    virtual ~GuidePlaybackBackend() = default;

    // Makes the local file the current item and starts delivering its events. Playback does not
    // begin. Called once.
    virtual void load(const std::filesystem::path& file, Events events) = 0;
    // Stops every event and drops the current item.
    virtual void unload() = 0;
    virtual void play() = 0;
    virtual void pause() = 0;

    // Loads the item's tracks; `done` runs later on the main thread with whether one is video
    // (false when the load fails).
    virtual void loadVideoTracks(std::function<void(bool hasVideoTrack)> done) = 0;

    virtual std::optional<double> currentSeconds() const = 0;
    virtual std::optional<double> durationSeconds() const = 0;
    virtual float rate() const = 0;
    virtual TimeControl timeControl() const = 0;
};

// The window that hosts the guide video, as far as the player needs it.
class GuidePlayerWindow {
public:
    virtual ~GuidePlayerWindow() = default;
    virtual bool miniaturized() const = 0;
    // Some part of the window can be seen (not covered, not on a hidden desktop).
    virtual bool occlusionVisible() const = 0;
    // Calls `changed` on the main thread when it is miniaturised, restored, or its visibility
    // changes; the returned function ends the observation.
    virtual std::function<void()> observe(std::function<void()> changed) = 0;
};

}  // namespace tolvane
