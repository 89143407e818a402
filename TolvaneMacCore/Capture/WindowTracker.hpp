#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "TolvaneMacCore/Capture/CaptureGeometry.hpp"

namespace tolvane {

// Follows the game's main window while it moves, resizes, hides or changes
// displays, with hysteresis: it falls back to the whole display only after
// 1 s without a usable window and leaves the whole display only after the
// window has been usable for 0.5 s. Times are seconds on the caller's clock;
// only their differences matter.
class WindowTracker {
public:
    WindowTracker(std::int32_t pid, OutputSize output) : pid_(pid), output_(output) {}

    std::int32_t pid() const { return pid_; }
    OutputSize output() const { return output_; }
    // The framing last returned.
    const std::optional<CaptureFraming>& current() const { return current_; }

    // A new framing when it differs from `current()`, none when nothing is to
    // change. `atStart` falls back to the whole display at once when the game
    // shows any visible window but none usable (a small splash screen).
    std::optional<CaptureFraming> update(const std::vector<WindowCandidate>& windows,
                                         const std::vector<DisplayInfo>& displays, double now,
                                         bool atStart);

    friend bool operator==(const WindowTracker&, const WindowTracker&) = default;

private:
    std::optional<CaptureFraming> commit(const CaptureFraming& framing);

    std::int32_t pid_;
    OutputSize output_;
    std::optional<CaptureFraming> current_;
    std::optional<std::uint32_t> lastDisplayID_;
    std::optional<double> unusableSince_;
    std::optional<double> reacquireSince_;
};

}  // namespace tolvane
