/*
 * Turns a session readiness into text by using the enumerator's position as the index, so the
 * table must keep the enum's order.
 */
#include "TolvaneMacCore/Platform/SessionParameters.hpp"

#include <array>

namespace tolvane {

std::string_view rawValue(SessionReadiness readiness) {
    static constexpr std::array<std::string_view, 4> names = {"ready", "needsConsent",
                                                              "stepsPending", "noBuild"};
    return names[static_cast<std::size_t>(readiness)];
}

}  // namespace tolvane
