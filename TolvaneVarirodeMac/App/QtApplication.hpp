#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "HostKit/Signals/TerminationSignals.hpp"

namespace tolvane {

// The interactive application: reads the DEV options (a refused platform-flow rehearsal ends
// here with 2 before anything is built), builds the flow model through the composition root,
// opens the one window on it, routes SIGTERM and SIGINT (read on the loop) and the window's
// close to the quit decision, starts at most one DEV runner, and hands the loop's exit status
// back to `main`.
struct QtApplication final {
    QtApplication() = delete;

    // `termination` may be null when no signalfd could be opened; the loop then ends only by
    // itself.
    static int run(const std::vector<std::string>& argv, std::string_view bundleId,
                   hostkit::TerminationSignals* termination);
};

}  // namespace tolvane
