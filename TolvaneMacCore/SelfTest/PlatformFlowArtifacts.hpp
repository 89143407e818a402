#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "TolvaneMacCore/Flow/FlowStage.hpp"
#include "TolvaneMacCore/Flow/FlowStepKinds.hpp"

namespace tolvane {

// The names of the rehearsal's screenshots.
struct PlatformFlowArtifacts final {
    PlatformFlowArtifacts() = delete;

    // The stage's raw name, then the install step (for the install stage
    // only), then the suffix when given (even an empty one), joined by "-":
    // "install-installing", "consent-ticked", "done".
    static std::string label(FlowStage stage, std::optional<InstallStep> installStep,
                             const std::optional<std::string>& suffix);

    // "<index>-<label>.png" with the label lower-cased, every user-perceived
    // character other than an ASCII letter or digit turned into one "-",
    // runs of "-" joined and none at either end ("stage" when nothing is
    // left), so no label can name a path outside the screenshot folder. The
    // index is written with two digits below 10 (a negative one as "00").
    static std::string fileName(std::int64_t index, std::string_view label);
};

}  // namespace tolvane
