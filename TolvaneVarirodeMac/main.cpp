#include <string>
#include <string_view>
#include <vector>

#include "HostKit/Signals/TerminationSignals.hpp"
#include "TolvaneMacCore/Base/BuildMetadata.hpp"
#include "TolvaneVarirodeMac/App/EntryPoint.hpp"

#ifndef TOLVANE_BUNDLE_ID
#error "each executable compiles in its bundle identifier"
#endif

namespace tolvane {
const std::string_view linkedBundleId = TOLVANE_BUNDLE_ID;
}  // namespace tolvane

int main(int argc, char** argv) {
    // Before any thread exists, so every thread inherits the mask and only the main loop's
    // signalfd reads the two signals.
    tolvane::hostkit::TerminationSignals::block();
    const std::vector<std::string> arguments(argv, argv + argc);
    return tolvane::EntryPoint::run(arguments, tolvane::linkedBundleId);
}
