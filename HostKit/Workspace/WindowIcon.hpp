#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// The icon an application gives its windows (the EWMH _NET_WM_ICON property), as plain pixels.
// The X connection stays inside this area.
namespace tolvane::hostkit {

// One icon image: `width` x `height` pixels, row by row, each 0xAARRGGBB (not premultiplied).
struct WindowIcon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint32_t> argb;

    friend bool operator==(const WindowIcon&, const WindowIcon&) = default;
};

// The image nearest `side` pixels among those of one _NET_WM_ICON value (width, height, then
// width x height pixels, again and again), the larger one of two as near. Stops at the first
// image that is empty, larger than 1024 pixels on a side or longer than what is left; none
// when no image came before.
std::optional<WindowIcon> nearestIcon(const std::vector<std::uint32_t>& property,
                                      std::uint32_t side);

// The icon nearest `side` of the topmost window whose _NET_WM_PID is `pid` and which has one;
// none without a display, without such a window or without an icon. A few round trips to the
// X server.
std::optional<WindowIcon> processWindowIcon(std::int32_t pid, std::uint32_t side);

}  // namespace tolvane::hostkit
