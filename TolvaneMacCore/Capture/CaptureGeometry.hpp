#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "TolvaneMacCore/Capture/CaptureTargeting.hpp"
#include "TolvaneMacCore/Capture/ScreenRect.hpp"

namespace tolvane {

// One on-screen window of some process, as the window list reports it.
struct WindowCandidate {
    std::uint32_t windowID = 0;
    std::int32_t processID = 0;
    ScreenRect frame;    // global points
    int layer = 0;       // 0: ordinary application windows
    double alpha = 1.0;  // opacity, 0 to 1
    bool isOnScreen = true;

    friend bool operator==(const WindowCandidate&, const WindowCandidate&) = default;
};

// The encoded output frame in pixels.
struct OutputSize {
    int width = 0;
    int height = 0;

    friend bool operator==(const OutputSize&, const OutputSize&) = default;
};

// What the screen stream is told to capture.
struct CaptureFraming {
    std::uint32_t windowID = 0;   // 0 for a whole-display framing
    std::uint32_t displayID = 0;  // the display whose content is captured
    ScreenRect sourceRect;        // relative to the display's origin, points
    ScreenRect destinationRect;   // inside the output frame, pixels
    bool isWholeDisplay = false;

    // The whole display, filling the output when its aspect is within 0.5 %
    // of the output's, else fitted and centred.
    static CaptureFraming wholeDisplay(const DisplayInfo& display, OutputSize output);

    friend bool operator==(const CaptureFraming&, const CaptureFraming&) = default;
};

// The rules that pick the game's main window, its display and the rectangles
// to capture and draw. Pure: no clock, no system call.
struct CaptureGeometry final {
    CaptureGeometry() = delete;

    // A window counts only where at least 64 x 64 points of it show on a display.
    static constexpr double minimumWindowSide = 64;
    // A window covering 98 % of its display is captured as the whole display.
    static constexpr double fullScreenCoverage = 0.98;
    // The current window stays while it has 0.8 of the best window's area.
    static constexpr double stickiness = 0.8;
    // Another display needs 1.25 times the current one's share to take over.
    static constexpr double displayLead = 1.25;
    static constexpr double fallbackAfterSeconds = 1.0;
    static constexpr double reacquireAfterSeconds = 0.5;
    // Windows at or below 1 % opacity are treated as invisible.
    static constexpr double minimumAlpha = 0.01;

    // One usable window on one display.
    struct Placement {
        WindowCandidate window;
        DisplayInfo display;
        double area = 0;  // of the window's part on the display

        friend bool operator==(const Placement&, const Placement&) = default;
    };

    static std::vector<Placement> placements(std::int32_t pid,
                                             const std::vector<WindowCandidate>& windows,
                                             const std::vector<DisplayInfo>& displays);
    static std::optional<Placement> mainPlacement(std::int32_t pid,
                                                  std::optional<std::uint32_t> currentWindow,
                                                  std::optional<std::uint32_t> currentDisplay,
                                                  const std::vector<WindowCandidate>& windows,
                                                  const std::vector<DisplayInfo>& displays);
    static std::optional<WindowCandidate> mainWindow(std::int32_t pid,
                                                     std::optional<std::uint32_t> current,
                                                     const std::vector<WindowCandidate>& windows,
                                                     const std::vector<DisplayInfo>& displays);
    static std::optional<DisplayInfo> display(const ScreenRect& frame,
                                              const std::vector<DisplayInfo>& displays,
                                              std::optional<std::uint32_t> current);
    static std::optional<DisplayInfo> mainDisplay(const std::vector<DisplayInfo>& displays);
    static std::optional<DisplayInfo> fallbackDisplay(std::int32_t pid,
                                                      const std::vector<WindowCandidate>& windows,
                                                      const std::vector<DisplayInfo>& displays,
                                                      std::optional<std::uint32_t> last);
    static ScreenRect sourceRect(const ScreenRect& window, const ScreenRect& display);
    static OutputSize outputSize(int displayPixelWidth, int displayPixelHeight);
    static ScreenRect destinationRect(ScreenSize sourceSize, OutputSize output);

    // Whether a window of the pid shows at all (for the whole-display
    // fallback): on screen, above 1 % opacity, larger than 1 x 1 point.
    static bool isVisible(std::int32_t pid, const WindowCandidate& window);
};

}  // namespace tolvane
