#pragma once

#include <string_view>

namespace tolvane {

// Version strings of the recorder under Semantic Versioning 2.0.0, with each
// of the three core numbers limited to 0...2,147,483,647. Pure functions,
// safe from any thread.
struct RecorderVersion final {
    RecorderVersion() = delete;

    // MAJOR.MINOR.PATCH only: no pre-release, no build.
    static bool isStable(std::string_view version);
    // Both are versions and `second` has strictly higher precedence.
    static bool isNewer(std::string_view first, std::string_view second);
};

}  // namespace tolvane
