/*
 * Judges one viewing of the guide by arithmetic on positions and durations. GuidePlaybackJudge
 * compares the loaded item with the contract before playback and again at the end, where it also
 * needs the furthest position reached. GuideFrontier builds such a position from successive
 * samples and stops advancing it once its budget is overdrawn.
 */
#include "TolvaneCore/Guide/GuidePlayback.hpp"

#include <algorithm>
#include <cmath>

namespace tolvane {

namespace {
// Slack on every tolerance comparison, so a value exactly at the limit passes despite rounding.
constexpr double slack = 1e-9;

bool finite(const std::optional<double>& value) { return value && std::isfinite(*value); }
}  // namespace

double GuidePlaybackJudge::tolerance(double contractSeconds) {
    // The 2 s floor covers short videos: a 60 s contract gives max(1.8, 2.0) = 2 s, a 200 s one
    // gives 6 s.
    return std::max(contractSeconds * 0.03, 2.0);
}

GuidePlaybackJudge::Verdict GuidePlaybackJudge::ready(bool hasVideoTrack,
                                                      std::optional<double> itemSeconds,
                                                      std::int64_t contractSeconds) {
    if (!hasVideoTrack || contractSeconds <= 0) return Verdict::failed;
    if (!finite(itemSeconds) || *itemSeconds <= 0) return Verdict::failed;
    const double contract = static_cast<double>(contractSeconds);
    return std::fabs(*itemSeconds - contract) <= tolerance(contract) + slack ? Verdict::ok
                                                                             : Verdict::failed;
}

GuidePlaybackJudge::Verdict GuidePlaybackJudge::end(bool readyWasOk,
                                                    std::optional<double> currentSeconds,
                                                    std::optional<double> itemSeconds,
                                                    std::int64_t contractSeconds,
                                                    double frontierSeconds) {
    if (!readyWasOk || contractSeconds <= 0) return Verdict::failed;
    if (!finite(currentSeconds) || !finite(itemSeconds) || !std::isfinite(frontierSeconds)) {
        return Verdict::failed;
    }
    const double contract = static_cast<double>(contractSeconds);
    const double limit = tolerance(contract) + slack;
    if (std::fabs(*currentSeconds - *itemSeconds) > limit) return Verdict::failed;
    if (std::fabs(*currentSeconds - contract) > limit) return Verdict::failed;
    // For items no longer than twice the tolerance the half-length floor takes over.
    const double endRegion = std::max(*itemSeconds - tolerance(contract), *itemSeconds * 0.5);
    // A 100 s item under a 100 s contract needs a frontier of 97 s; a 3 s item under a 3 s
    // contract gives max(1, 1.5), so 1.5 s.
    return frontierSeconds >= endRegion ? Verdict::ok : Verdict::failed;
}

GuideFrontier::Verdict GuideFrontier::sample(double position, float rate, bool expected,
                                             double now) {
    if (!std::isfinite(position) || position < 0 || (rate != 0.0f && rate != 1.0f)) {
        return Verdict::tampered;
    }
    // Without an anchor no time counts, and a clock reading before the anchor counts as zero
    // instead of taking credit away.
    const double elapsed = anchor_ ? std::max(now - *anchor_, 0.0) : 0.0;
    credit_ = std::min(credit_ + elapsed, creditCap);
    if (expected) {
        anchor_ = now;
    } else {
        // The time up to this sample has still been credited; a pause then earns nothing until
        // begin() or an expected sample sets the anchor again.
        anchor_.reset();
    }
    if (position <= frontier_) return Verdict::ok;
    const double jump = position - frontier_;
    // With frontier 10, credit 1 and position 14, the jump is 4, credit pays 1 and the budget
    // loses 3. A budget of 2 would drop to -1, which returns tampered and leaves the frontier at
    // 10.
    const double paid = std::min(credit_, jump);
    credit_ -= paid;
    const double unexplained = jump - paid;
    maxUnexplained_ = std::max(maxUnexplained_, unexplained);
    totalUnexplained_ += unexplained;
    budget_ -= unexplained;
    if (budget_ < 0) return Verdict::tampered;
    frontier_ = position;
    return Verdict::ok;
}

}  // namespace tolvane
