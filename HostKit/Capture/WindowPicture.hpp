#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tolvane::hostkit {

// The pixels of one X window as the server shows it right now (what a screenshot of that
// window would hold), 4 bytes a pixel in the order blue, green, red, unused, rows top to
// bottom without padding.
struct WindowPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> bgrx;
};

// Reads a window of the display named by $DISPLAY. Absent without a display, for a window
// that does not exist or is not viewable, for a depth other than 24 or 32 bits, or when the
// server refuses the read.
std::optional<WindowPicture> captureWindow(std::uint32_t windowID);

}  // namespace tolvane::hostkit
