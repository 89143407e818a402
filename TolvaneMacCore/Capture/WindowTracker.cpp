/*
 * Turns each snapshot of windows and displays into at most one new framing. A usable window leads
 * to a framing of that window, a lasting lack of one to the whole display, and both paths end in
 * `commit`, which filters out repeats. Two start times carry the hysteresis between calls, and
 * each outcome clears the other's timer.
 */
#include "TolvaneMacCore/Capture/WindowTracker.hpp"

namespace tolvane {

std::optional<CaptureFraming> WindowTracker::update(const std::vector<WindowCandidate>& windows,
                                                    const std::vector<DisplayInfo>& displays,
                                                    double now, bool atStart) {
    const bool onWholeDisplay = current_ && current_->isWholeDisplay;
    std::optional<std::uint32_t> currentWindow;
    if (current_ && !current_->isWholeDisplay) currentWindow = current_->windowID;

    const std::optional<CaptureGeometry::Placement> placement =
        CaptureGeometry::mainPlacement(pid_, currentWindow, lastDisplayID_, windows, displays);
    if (placement) {
        unusableSince_.reset();
        if (onWholeDisplay) {
            // The wait applies only when leaving the whole display; the first framing and a change
            // between windows take effect at once. With a window usable from 10.0 s on, updates
            // before 10.5 s return none.
            if (!reacquireSince_) reacquireSince_ = now;
            if (now - *reacquireSince_ < CaptureGeometry::reacquireAfterSeconds) {
                return std::nullopt;
            }
        }
        reacquireSince_.reset();
        const ScreenRect source =
            CaptureGeometry::sourceRect(placement->window.frame, placement->display.frame);
        const ScreenRect destination = CaptureGeometry::destinationRect(source.size(), output_);
        return commit(CaptureFraming{placement->window.windowID, placement->display.id, source,
                                     destination, false});
    }

    // One update without a usable window restarts the reacquire wait from zero.
    reacquireSince_.reset();
    if (!unusableSince_) unusableSince_ = now;
    // At the start a visible but unusable window skips the wait. With nothing visible there is no
    // framing yet, but `unusableSince_` already runs for later updates.
    if (atStart) {
        bool anyVisible = false;
        for (const WindowCandidate& window : windows) {
            anyVisible = anyVisible || CaptureGeometry::isVisible(pid_, window);
        }
        if (!anyVisible) return std::nullopt;
    } else if (now - *unusableSince_ < CaptureGeometry::fallbackAfterSeconds) {
        return std::nullopt;
    }
    const std::optional<DisplayInfo> display =
        CaptureGeometry::fallbackDisplay(pid_, windows, displays, lastDisplayID_);
    if (!display) return std::nullopt;
    return commit(CaptureFraming::wholeDisplay(*display, output_));
}

std::optional<CaptureFraming> WindowTracker::commit(const CaptureFraming& framing) {
    // Stored before the comparison, so the next placement and fallback get the latest display even
    // when the framing is unchanged.
    lastDisplayID_ = framing.displayID;
    if (current_ && *current_ == framing) return std::nullopt;
    current_ = framing;
    return framing;
}

}  // namespace tolvane
