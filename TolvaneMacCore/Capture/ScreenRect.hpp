#pragma once

#include <algorithm>
#include <optional>

namespace tolvane {

// A width and height in points or pixels.
struct ScreenSize {
    double width = 0;
    double height = 0;

    friend bool operator==(const ScreenSize&, const ScreenSize&) = default;
};

// An axis-aligned rectangle in the one global screen space (points, y down),
// or in output pixels for destination rectangles. Sizes are never negative.
struct ScreenRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double minX() const { return x; }
    double minY() const { return y; }
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    double area() const { return width * height; }
    ScreenSize size() const { return {width, height}; }

    // The overlap of two rectangles; none when they do not overlap, and also
    // when they only touch along an edge or a corner (nothing of either shows
    // in the other).
    std::optional<ScreenRect> intersection(const ScreenRect& other) const {
        const double left = std::max(minX(), other.minX());
        const double top = std::max(minY(), other.minY());
        const double right = std::min(maxX(), other.maxX());
        const double bottom = std::min(maxY(), other.maxY());
        if (right <= left || bottom <= top) return std::nullopt;
        return ScreenRect{left, top, right - left, bottom - top};
    }

    // The overlap's area, 0 without overlap.
    double intersectionArea(const ScreenRect& other) const {
        const std::optional<ScreenRect> overlap = intersection(other);
        return overlap ? overlap->area() : 0;
    }

    friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

}  // namespace tolvane
