#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// The X display as the capture side sees it: top-level windows with their
// owner process, the monitors as displays, and the running applications that
// own windows. Plain values only; the X connection stays inside this area.
// Windows of this very process are never listed: the application does not
// offer itself for capture.
namespace tolvane::hostkit {

// A rectangle in root-window pixels (on X, points are pixels).
struct PixelRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// One top-level client window. `windowID` is the client's own X window (not
// the window manager's frame around it), the drawable a frame capture names.
struct ShareableWindow {
    std::uint32_t windowID = 0;
    std::int32_t processID = 0;  // 0 when the owner cannot be told
    PixelRect frame;             // the client area in root coordinates
    int layer = 0;               // 0 for normal and dialog windows
    double alpha = 1.0;          // _NET_WM_WINDOW_OPACITY, 1 without one
    bool isOnScreen = false;     // mapped, viewable and not hidden (minimised)
    std::string title;

    friend bool operator==(const ShareableWindow&, const ShareableWindow&) = default;
};

// One RandR monitor. `displayID` is the monitor's name atom, stable while the
// monitor exists.
struct ShareableDisplay {
    std::uint32_t displayID = 0;
    std::string name;
    PixelRect frame;
    std::uint32_t pixelWidth = 0;
    std::uint32_t pixelHeight = 0;

    friend bool operator==(const ShareableDisplay&, const ShareableDisplay&) = default;
};

// A running application bundle (with or without windows).
struct ShareableApplication {
    std::int32_t processID = 0;
    std::string bundleIdentifier;  // empty when its Info.plist has none
    std::string applicationName;
    std::string bundlePath;

    friend bool operator==(const ShareableApplication&, const ShareableApplication&) = default;
};

struct ShareableContent {
    std::vector<ShareableApplication> applications;
    std::vector<ShareableWindow> windows;  // front to back
    std::vector<ShareableDisplay> displays;
};

// What a stream captures: one display, restricted to the windows of the
// included applications, minus the excepted windows.
struct ContentFilter {
    ShareableDisplay display;
    std::vector<ShareableApplication> includedApplications;
    std::vector<std::uint32_t> exceptingWindows;

    friend bool operator==(const ContentFilter&, const ContentFilter&) = default;
};

// The display cannot be reached or does not answer.
struct WindowServerError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Top-level windows front to back, from _NET_CLIENT_LIST_STACKING (the root's
// children when no EWMH window manager runs). A window that vanishes while it
// is being read is left out. Throws WindowServerError without a display.
std::vector<ShareableWindow> shareableWindows(bool onScreenOnly);

// The RandR monitors (the whole screen as one display without RandR 1.5);
// none when the display cannot be reached.
std::optional<std::vector<ShareableDisplay>> shareableDisplays();

// Windows, displays and their applications in one go. Throws
// WindowServerError without a display.
ShareableContent shareableContent(bool onScreenOnly);

// Calls `changed` (on a thread of its own) for every screen, CRTC or output
// change the X server announces. Monitors edited alone (RandR 1.5 SetMonitor)
// are not announced by the server, so they are seen with the next change.
class DisplayChangeMonitor final {
public:
    explicit DisplayChangeMonitor(std::function<void()> changed);
    ~DisplayChangeMonitor();
    DisplayChangeMonitor(const DisplayChangeMonitor&) = delete;
    DisplayChangeMonitor& operator=(const DisplayChangeMonitor&) = delete;

    // False when the display could not be reached or offers no RandR.
    bool isWatching() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tolvane::hostkit
