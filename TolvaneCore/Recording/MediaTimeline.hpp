#pragma once

#include <cstdint>
#include <optional>

namespace tolvane {

// Maps host-clock sample times (ns) onto one continuous media timeline with
// paused stretches cut out. The first accepted video frame opens it; audio
// never does. A refusal (absent result) leaves the timeline unchanged.
class MediaTimeline final {
public:
    MediaTimeline() = default;

    std::optional<std::int64_t> sessionStartNs() const { return sessionStartNs_; }
    std::int64_t offsetNs() const { return offsetNs_; }
    bool isPaused() const { return isPaused_; }
    std::optional<std::int64_t> lastVideoAdjustedNs() const { return lastVideoAdjustedNs_; }
    std::optional<std::int64_t> lastAudioAdjustedNs() const { return lastAudioAdjustedNs_; }
    std::optional<std::int64_t> lastGameAudioAdjustedNs() const { return lastGameAudioAdjustedNs_; }

    bool pause(std::int64_t atHostNs);
    bool resume(std::int64_t atHostNs);
    std::optional<std::int64_t> video(std::int64_t ptsNs);
    std::optional<std::int64_t> audio(std::int64_t ptsNs);
    std::optional<std::int64_t> gameAudio(std::int64_t ptsNs);
    std::optional<std::int64_t> endAdjustedNs(std::int64_t hostNowNs) const;
    std::int64_t durationNs(std::int64_t hostNowNs) const;

    friend bool operator==(const MediaTimeline&, const MediaTimeline&) = default;

private:
    std::optional<std::int64_t> audioTrack(std::int64_t ptsNs, std::optional<std::int64_t>& last);

    std::optional<std::int64_t> sessionStartNs_;
    std::int64_t offsetNs_ = 0;
    bool isPaused_ = false;
    std::optional<std::int64_t> lastVideoAdjustedNs_;
    std::optional<std::int64_t> lastAudioAdjustedNs_;
    std::optional<std::int64_t> lastGameAudioAdjustedNs_;
    std::optional<std::int64_t> pauseHostNs_;
    std::optional<std::int64_t> pauseWindowStartNs_;
    std::optional<std::int64_t> pauseWindowEndNs_;
};

}  // namespace tolvane
