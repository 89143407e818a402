/*
 * Picks the display holding the most window area of one process, adding up the parts of its
 * windows larger than 1 x 1 point on each display.
 */
#include "TolvaneMacCore/Capture/CaptureTargeting.hpp"

namespace tolvane {

std::optional<DisplayInfo> CaptureTargeting::display(std::int32_t pid,
                                                     const std::vector<WindowInfo>& windows,
                                                     const std::vector<DisplayInfo>& displays) {
    std::vector<ScreenRect> frames;
    for (const WindowInfo& window : windows) {
        if (window.processID == pid && window.frame.width > 1 && window.frame.height > 1) {
            frames.push_back(window.frame);
        }
    }
    if (frames.empty() || displays.empty()) return std::nullopt;
    std::optional<DisplayInfo> best;
    double bestArea = 0;
    for (const DisplayInfo& candidate : displays) {
        double covered = 0;
        for (const ScreenRect& frame : frames) covered += frame.intersectionArea(candidate.frame);
        // Starting at zero with a strict comparison means a display without any overlap is not
        // chosen, and of equal ones the first listed wins.
        if (covered > bestArea) {
            best = candidate;
            bestArea = covered;
        }
    }
    return best;
}

}  // namespace tolvane
