/*
 * Turns host-clock sample times into media times by subtracting the paused time so far, and
 * refuses samples that fall in a pause or would not move their track forward. A pause only notes
 * its time; the resume adds its length to the shared offset and keeps that one window to catch
 * late samples. Video and the two audio tracks share the start and the offset, but each keeps its
 * own last time.
 */
#include "TolvaneCore/Recording/MediaTimeline.hpp"

#include <algorithm>

namespace tolvane {

bool MediaTimeline::pause(std::int64_t atHostNs) {
    if (isPaused_) return false;
    isPaused_ = true;
    pauseHostNs_ = atHostNs;
    return true;
}

bool MediaTimeline::resume(std::int64_t atHostNs) {
    if (!isPaused_) return false;
    const std::int64_t p = pauseHostNs_.value_or(atHostNs);
    // A pause before the first video frame adds nothing, since the session has no start yet. With
    // start 100, pause 500 and resume 800 the offset becomes 300, so a sample at 800 maps to 500.
    if (sessionStartNs_) offsetNs_ += std::max<std::int64_t>(atHostNs - p, 0);
    pauseWindowStartNs_ = p;
    pauseWindowEndNs_ = std::max(p, atHostNs);
    isPaused_ = false;
    pauseHostNs_.reset();
    return true;
}

std::optional<std::int64_t> MediaTimeline::video(std::int64_t ptsNs) {
    if (isPaused_) return std::nullopt;
    if (pauseWindowStartNs_ && pauseWindowEndNs_ && *pauseWindowStartNs_ <= ptsNs &&
        ptsNs < *pauseWindowEndNs_) {
        return std::nullopt;
    }
    if (!sessionStartNs_) {
        sessionStartNs_ = ptsNs;
        lastVideoAdjustedNs_ = ptsNs;
        return ptsNs;
    }
    const std::int64_t a = ptsNs - offsetNs_;
    if (a < *sessionStartNs_) return std::nullopt;
    if (lastVideoAdjustedNs_ && *lastVideoAdjustedNs_ >= a) return std::nullopt;
    lastVideoAdjustedNs_ = a;
    return a;
}

std::optional<std::int64_t> MediaTimeline::audioTrack(std::int64_t ptsNs,
                                                      std::optional<std::int64_t>& last) {
    if (!sessionStartNs_ || isPaused_) return std::nullopt;
    // Stricter than video: audio from before the pause is also refused once the pause has ended.
    if (pauseWindowEndNs_ && ptsNs < *pauseWindowEndNs_) return std::nullopt;
    const std::int64_t a = ptsNs - offsetNs_;
    if (a < *sessionStartNs_) return std::nullopt;
    if (last && *last >= a) return std::nullopt;
    last = a;
    return a;
}

std::optional<std::int64_t> MediaTimeline::audio(std::int64_t ptsNs) {
    return audioTrack(ptsNs, lastAudioAdjustedNs_);
}

std::optional<std::int64_t> MediaTimeline::gameAudio(std::int64_t ptsNs) {
    return audioTrack(ptsNs, lastGameAudioAdjustedNs_);
}

std::optional<std::int64_t> MediaTimeline::endAdjustedNs(std::int64_t hostNowNs) const {
    if (!sessionStartNs_) return std::nullopt;
    const std::int64_t now = isPaused_ && pauseHostNs_ ? *pauseHostNs_ : hostNowNs;
    std::int64_t end = now - offsetNs_;
    // A kept sample may be stamped later than the given time; the end is never placed before it.
    for (const auto& last :
         {lastVideoAdjustedNs_, lastAudioAdjustedNs_, lastGameAudioAdjustedNs_}) {
        if (last) end = std::max(end, *last);
    }
    return end;
}

std::int64_t MediaTimeline::durationNs(std::int64_t hostNowNs) const {
    const auto end = endAdjustedNs(hostNowNs);
    if (!end) return 0;
    return std::max<std::int64_t>(*end - *sessionStartNs_, 0);
}

}  // namespace tolvane
