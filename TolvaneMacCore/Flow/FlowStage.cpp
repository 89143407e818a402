/*
 * Converts stages to and from their stored names, using the enum value as an index into `names`,
 * which must therefore keep the order of both the enum and `allCases`.
 */
#include "TolvaneMacCore/Flow/FlowStage.hpp"

namespace tolvane::flow_stage {

namespace {
constexpr std::array<std::string_view, 18> names = {
    "permissions", "accessCode", "consent", "guide",     "briefing",      "install",
    "chooseGame",  "ready",      "holding", "countdown", "starting",      "recording",
    "stopping",    "summary",    "sending", "notes",     "questionnaire", "done",
};
}  // namespace

std::string_view rawValue(FlowStage stage) { return names[static_cast<std::size_t>(stage)]; }

// Matching is case-sensitive: "consent" is found at index 2, "Consent" gives none.
std::optional<FlowStage> fromRawValue(std::string_view raw) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == raw) return allCases[i];
    }
    return std::nullopt;
}

}  // namespace tolvane::flow_stage
