#pragma once

#include <optional>

#include "TolvaneCore/Session/RecorderOperation.hpp"
#include "TolvaneMacCore/Flow/FlowStage.hpp"

namespace tolvane {

// What the participant flow is doing, as the self-update sees it. Only the
// permissions and access-code stages with no work under way allow a check
// or an install.
struct UpdateActivity {
    FlowStage stage = FlowStage::permissions;
    bool hasActiveWork = false;

    static UpdateActivity of(FlowStage stage, bool redeeming, bool pendingClip, bool installingGame,
                             bool uploading, bool enrolled) {
        return {stage, redeeming || pendingClip || installingGame || uploading || enrolled};
    }
    // Any operation of the recorder session under way counts as work.
    static UpdateActivity of(FlowStage stage, std::optional<RecorderOperation> operation,
                             bool pendingClip, bool installingGame, bool uploading, bool enrolled) {
        return {stage,
                operation.has_value() || pendingClip || installingGame || uploading || enrolled};
    }

    bool isIdle() const { return stage == FlowStage::accessCode && !hasActiveWork; }
    bool canUpdate() const {
        return (stage == FlowStage::permissions || stage == FlowStage::accessCode) &&
               !hasActiveWork;
    }

    friend bool operator==(const UpdateActivity&, const UpdateActivity&) = default;
};

}  // namespace tolvane
