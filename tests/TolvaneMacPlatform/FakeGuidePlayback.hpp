#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "TolvaneMacPlatform/Game/GuidePlaybackBackend.hpp"

namespace tolvane::test {

// A media player the test scripts: it reports what it is told (ready, a position, a seek, a
// rate, the end, a failure) and follows play and pause like a real one, the rate reading 0 while
// paused. Events are delivered at once, as the real backend does on the main thread.
class FakeGuidePlayback final : public GuidePlaybackBackend {
public:
    std::optional<double> duration = 3.0;
    bool hasVideoTrack = true;
    double position = 0;
    float requestedRate = 1.0f;
    TimeControl control = TimeControl::paused;
    bool loaded = false;
    int plays = 0;
    std::filesystem::path file;

    void load(const std::filesystem::path& path, Events given) override {
        loaded = true;
        file = path;
        events = std::move(given);
        if (events.timeControlChanged) events.timeControlChanged(control, rate());
    }
    void unload() override {
        loaded = false;
        events = {};
    }
    void play() override {
        ++plays;
        setControl(TimeControl::playing);
    }
    void pause() override { setControl(TimeControl::paused); }
    void loadVideoTracks(std::function<void(bool)> done) override { done(hasVideoTrack); }
    std::optional<double> currentSeconds() const override { return position; }
    std::optional<double> durationSeconds() const override { return duration; }
    float rate() const override { return control == TimeControl::paused ? 0.0f : requestedRate; }
    TimeControl timeControl() const override { return control; }

    // --- the script ---
    void becomeReady() {
        if (events.statusChanged) events.statusChanged(Status::readyToPlay);
    }
    void failToLoad() {
        if (events.statusChanged) events.statusChanged(Status::failed);
    }
    // `seconds` of media time pass when playing (at the requested rate), then a periodic tick.
    void advance(double seconds) {
        if (control == TimeControl::playing) position += seconds * requestedRate;
        if (duration) position = std::min(position, *duration);
        if (events.periodicTime) events.periodicTime(position);
    }
    void seek(double to) {
        position = to;
        if (events.timeJumped) events.timeJumped();
    }
    void setRate(float value) {
        requestedRate = value;
        if (events.rateChanged) events.rateChanged(rate());
    }
    // Playback reached the item's end: the player pauses there, then says so.
    void reachEnd() {
        if (duration) position = *duration;
        setControl(TimeControl::paused);
        if (events.playedToEnd) events.playedToEnd();
    }
    void failWhilePlaying() {
        if (events.failedToPlayToEnd) events.failedToPlayToEnd();
    }

private:
    void setControl(TimeControl next) {
        if (next == control) return;
        control = next;
        if (events.timeControlChanged) events.timeControlChanged(control, rate());
    }

    Events events;
};

// A window whose visibility the test sets; observers hear of each change.
class FakeGuideWindow final : public GuidePlayerWindow {
public:
    bool isMiniaturized = false;
    bool isVisible = true;

    bool miniaturized() const override { return isMiniaturized; }
    bool occlusionVisible() const override { return isVisible; }
    std::function<void()> observe(std::function<void()> changed) override {
        const int id = nextId_++;
        observers_[id] = std::move(changed);
        return [this, id] { observers_.erase(id); };
    }

    void changed() {
        const auto observers = observers_;
        for (const auto& [id, observer] : observers) observer();
    }
    std::size_t observerCount() const { return observers_.size(); }

private:
    std::map<int, std::function<void()>> observers_;
    int nextId_ = 1;
};

}  // namespace tolvane::test
