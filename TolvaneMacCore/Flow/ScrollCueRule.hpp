#pragma once

namespace tolvane {

// Whether a long screen shows its "more below" cue. Heights and the offset
// are layout points.
struct ScrollCueRule final {
    ScrollCueRule() = delete;

    // Less than 2 points of content left below the fold does not count.
    static constexpr double tolerance = 2.0;

    // A negative or NaN offset (elastic overscroll at the top) counts as 0;
    // any comparison with NaN is false.
    static bool moreBelow(double contentHeight, double viewportHeight, double offset) {
        const double effective = offset >= 0 ? offset : 0.0;
        return contentHeight > viewportHeight + tolerance &&
               contentHeight - tolerance > viewportHeight + effective;
    }
};

}  // namespace tolvane
