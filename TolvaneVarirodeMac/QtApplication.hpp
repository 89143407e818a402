#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "HostKit/Signals/TerminationSignals.hpp"

namespace tolvane {

// The interactive application: the Qt event loop with the flow model built by the composition
// root, the termination termination read on that loop, and the exit status handed back to `main`.
struct QtApplication final {
    QtApplication() = delete;

    // `termination` may be null when no signalfd could be opened; the loop then ends only by
    // itself.
    static int run(const std::vector<std::string>& argv, std::string_view bundleId,
                   hostkit::TerminationSignals* termination);
};

}  // namespace tolvane
