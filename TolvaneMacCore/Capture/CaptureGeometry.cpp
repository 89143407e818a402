/*
 * Chooses which window and display to capture and computes the rectangles for it, from the
 * arguments alone. Usable windows are split into one placement per display they show on, and the
 * largest placement wins unless the current window or display is close enough to keep. That
 * damping works only if the caller passes its previous choice back in. Without a usable window, a
 * display can still be chosen from whatever is visible and framed whole. Window frames are in
 * global points, source rectangles are relative to the display, and destinations are output
 * pixels.
 */
#include "TolvaneMacCore/Capture/CaptureGeometry.hpp"

#include <cmath>
#include <map>

#include "TolvaneCore/Base/RecordingPolicy.hpp"

namespace tolvane {

namespace {

// Stricter than isVisible in asking for layer 0, but it leaves size out: placements tests that per
// display.
bool isUsable(std::int32_t pid, const WindowCandidate& window) {
    return window.processID == pid && window.layer == 0 && window.isOnScreen &&
           window.alpha > CaptureGeometry::minimumAlpha;
}

}  // namespace

CaptureFraming CaptureFraming::wholeDisplay(const DisplayInfo& display, OutputSize output) {
    const double w = display.frame.width;
    const double h = display.frame.height;
    const double W = output.width;
    const double H = output.height;
    ScreenRect destination{0, 0, W, H};
    // Negated so that a NaN ratio from a 0 x 0 display also goes to destinationRect, which answers
    // with the full output. A 1600 x 1000 display against 1920 x 1080 gives 1.6 / 1.778 = 0.9, off
    // by 0.1, so it is fitted.
    if (!(std::abs((w / h) / (W / H) - 1) < 0.005)) {
        destination = CaptureGeometry::destinationRect({w, h}, output);
    }
    return CaptureFraming{0, display.id, ScreenRect{0, 0, w, h}, destination, true};
}

bool CaptureGeometry::isVisible(std::int32_t pid, const WindowCandidate& window) {
    return window.processID == pid && window.isOnScreen && window.alpha > minimumAlpha &&
           window.frame.width > 1 && window.frame.height > 1;
}

std::vector<CaptureGeometry::Placement> CaptureGeometry::placements(
    std::int32_t pid, const std::vector<WindowCandidate>& windows,
    const std::vector<DisplayInfo>& displays) {
    std::vector<Placement> found;
    for (const WindowCandidate& window : windows) {
        if (!isUsable(pid, window)) continue;
        for (const DisplayInfo& display : displays) {
            // Size is judged on the visible part, not the window: one with 950 points of its width
            // on one display and 50 on the next yields a placement only for the first, since 50 is
            // below 64.
            const std::optional<ScreenRect> part = window.frame.intersection(display.frame);
            if (!part || part->width < minimumWindowSide || part->height < minimumWindowSide) {
                continue;
            }
            found.push_back(Placement{window, display, part->area()});
        }
    }
    return found;
}

std::optional<CaptureGeometry::Placement> CaptureGeometry::mainPlacement(
    std::int32_t pid, std::optional<std::uint32_t> currentWindow,
    std::optional<std::uint32_t> currentDisplay, const std::vector<WindowCandidate>& windows,
    const std::vector<DisplayInfo>& displays) {
    const std::vector<Placement> all = placements(pid, windows, displays);
    // Best placement per window, in the order windows first appear.
    std::vector<Placement> kept;
    // Maps a window id to its position in kept; positions stay valid when the vector grows,
    // pointers would not.
    std::map<std::uint32_t, std::size_t> index;
    for (const Placement& placement : all) {
        const auto at = index.find(placement.window.windowID);
        if (at == index.end()) {
            index.emplace(placement.window.windowID, kept.size());
            kept.push_back(placement);
            continue;
        }
        Placement& held = kept[at->second];
        if (placement.area > held.area ||
            (placement.area == held.area && placement.display.id < held.display.id)) {
            held = placement;
        }
    }
    // A window keeps its display until another holds 1.25 times as much of it.
    if (currentDisplay) {
        // With 500 on the current display and 600 elsewhere, 1.25 * 500 = 625 beats 600 and the
        // window stays; with 450 it gives 562.5 and the window moves. Staying replaces the held
        // area by the smaller one, so this must run before windows are compared below.
        for (Placement& held : kept) {
            if (held.display.id == *currentDisplay) continue;
            for (const Placement& placement : all) {
                if (placement.window.windowID == held.window.windowID &&
                    placement.display.id == *currentDisplay &&
                    displayLead * placement.area > held.area) {
                    held = placement;
                    break;
                }
            }
        }
    }
    const Placement* best = nullptr;
    for (const Placement& held : kept) {
        // Equal areas go to the lower window id, so the order of the window list does not decide.
        if (best == nullptr || held.area > best->area ||
            (held.area == best->area && held.window.windowID < best->window.windowID)) {
            best = &held;
        }
    }
    if (best == nullptr) return std::nullopt;
    if (currentWindow) {
        for (const Placement& held : kept) {
            // If the best area is 1000, the current window stays with 850 and loses with 750. One
            // that is no longer usable is not in kept, so the best window is taken.
            if (held.window.windowID == *currentWindow && held.area >= stickiness * best->area) {
                return held;
            }
        }
    }
    return *best;
}

std::optional<WindowCandidate> CaptureGeometry::mainWindow(
    std::int32_t pid, std::optional<std::uint32_t> current,
    const std::vector<WindowCandidate>& windows, const std::vector<DisplayInfo>& displays) {
    // No current display is passed, so only the window is sticky here, measured by its largest
    // part.
    const std::optional<Placement> placement =
        mainPlacement(pid, current, std::nullopt, windows, displays);
    if (!placement) return std::nullopt;
    return placement->window;
}

std::optional<DisplayInfo> CaptureGeometry::display(const ScreenRect& frame,
                                                    const std::vector<DisplayInfo>& displays,
                                                    std::optional<std::uint32_t> current) {
    const DisplayInfo* best = nullptr;
    double bestArea = 0;
    const DisplayInfo* held = nullptr;
    double heldArea = 0;
    for (const DisplayInfo& candidate : displays) {
        const double area = frame.intersectionArea(candidate.frame);
        // A display the frame does not touch is skipped, even the current one, so it cannot be
        // held.
        if (area <= 0) continue;
        if (best == nullptr || area > bestArea || (area == bestArea && candidate.id < best->id)) {
            best = &candidate;
            bestArea = area;
        }
        if (current && candidate.id == *current && held == nullptr) {
            held = &candidate;
            heldArea = area;
        }
    }
    if (best == nullptr) return std::nullopt;
    if (held != nullptr && displayLead * heldArea > bestArea) return *held;
    return *best;
}

std::optional<DisplayInfo> CaptureGeometry::mainDisplay(const std::vector<DisplayInfo>& displays) {
    const DisplayInfo* lowest = nullptr;
    for (const DisplayInfo& candidate : displays) {
        // A display at the global origin is taken at once; the lowest id is only the substitute
        // when none sits there.
        if (candidate.frame.x == 0 && candidate.frame.y == 0) return candidate;
        if (lowest == nullptr || candidate.id < lowest->id) lowest = &candidate;
    }
    if (lowest == nullptr) return std::nullopt;
    return *lowest;
}

std::optional<DisplayInfo> CaptureGeometry::fallbackDisplay(
    std::int32_t pid, const std::vector<WindowCandidate>& windows,
    const std::vector<DisplayInfo>& displays, std::optional<std::uint32_t> last) {
    if (displays.empty()) return std::nullopt;
    std::vector<ScreenRect> visible;
    for (const WindowCandidate& window : windows) {
        if (isVisible(pid, window)) visible.push_back(window.frame);
    }
    const auto area = [&](const DisplayInfo& display) {
        double covered = 0;
        // Overlapping windows are each counted in full, so the sum can exceed the display's own
        // area.
        for (const ScreenRect& frame : visible) covered += frame.intersectionArea(display.frame);
        return covered;
    };
    const DisplayInfo* lastDisplay = nullptr;
    if (last) {
        for (const DisplayInfo& candidate : displays) {
            if (candidate.id == *last) {
                lastDisplay = &candidate;
                break;
            }
        }
    }
    const DisplayInfo* best = nullptr;
    double bestArea = 0;
    for (const DisplayInfo& candidate : displays) {
        const double covered = area(candidate);
        if (covered <= 0) continue;
        if (best == nullptr || covered > bestArea ||
            (covered == bestArea && candidate.id < best->id)) {
            best = &candidate;
            bestArea = covered;
        }
    }
    // With nothing visible the last display is kept while it is still listed, which avoids a jump
    // when windows vanish briefly.
    if (best == nullptr) {
        if (lastDisplay != nullptr) return *lastDisplay;
        return mainDisplay(displays);
    }
    // Comparing pointers is enough, as both point into the same displays vector.
    if (lastDisplay == nullptr || best == lastDisplay) return *best;
    if (bestArea >= displayLead * area(*lastDisplay)) return *best;
    return *lastDisplay;
}

ScreenRect CaptureGeometry::sourceRect(const ScreenRect& window, const ScreenRect& display) {
    const ScreenRect whole{0, 0, display.width, display.height};
    const std::optional<ScreenRect> part = window.intersection(display);
    if (!part || part->width <= 0 || part->height <= 0) return whole;
    // On a 1920 x 1080 display, a 1920 x 1060 window covers about 98.1 % and becomes the whole
    // display; at 1920 x 1050, about 97.2 %, it is cropped.
    if (part->area() >= fullScreenCoverage * display.area()) return whole;
    // Moves the part from global to display coordinates: x 2000 on a display starting at 1920
    // becomes 80.
    return ScreenRect{part->minX() - display.minX(), part->minY() - display.minY(), part->width,
                      part->height};
}

OutputSize CaptureGeometry::outputSize(int displayPixelWidth, int displayPixelHeight) {
    const RecordingPolicy::Size size =
        RecordingPolicy::encodedSize(displayPixelWidth, displayPixelHeight);
    return OutputSize{size.width, size.height};
}

ScreenRect CaptureGeometry::destinationRect(ScreenSize sourceSize, OutputSize output) {
    const double W = output.width;
    const double H = output.height;
    // Written as a negated test so that NaN is caught along with zero and negative sides, before
    // the divisions below.
    if (!(sourceSize.width > 0) || !(sourceSize.height > 0)) return ScreenRect{0, 0, W, H};
    const double scale = std::min(W / sourceSize.width, H / sourceSize.height);
    // Rounds down to an even size, at least 2 so that a very thin source does not vanish, and at
    // most the output. A 1000 x 800 source in 1920 x 1080 scales by 1.35 to 1350 x 1080.
    const double width = std::min(std::max(2 * std::floor(scale * sourceSize.width * 0.5), 2.0), W);
    const double height =
        std::min(std::max(2 * std::floor(scale * sourceSize.height * 0.5), 2.0), H);
    // Half the spare space, rounded down to even: (1920 - 1350) * 0.25 = 142.5 gives x = 284, not
    // 285.
    const double x = 2 * std::floor((W - width) * 0.25);
    const double y = 2 * std::floor((H - height) * 0.25);
    return ScreenRect{x, y, width, height};
}

}  // namespace tolvane
