#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

namespace tolvane {

// Where the participant is in the journey. Stages are stored and compared by
// their raw value (the case name), so the names below are a contract.
enum class FlowStage {
    permissions,
    accessCode,
    consent,
    guide,
    briefing,
    install,
    chooseGame,
    ready,
    holding,
    countdown,
    starting,
    recording,
    stopping,
    summary,
    sending,
    notes,
    questionnaire,
    done,
};

namespace flow_stage {

inline constexpr std::array<FlowStage, 18> allCases = {
    FlowStage::permissions,   FlowStage::accessCode, FlowStage::consent,    FlowStage::guide,
    FlowStage::briefing,      FlowStage::install,    FlowStage::chooseGame, FlowStage::ready,
    FlowStage::holding,       FlowStage::countdown,  FlowStage::starting,   FlowStage::recording,
    FlowStage::stopping,      FlowStage::summary,    FlowStage::sending,    FlowStage::notes,
    FlowStage::questionnaire, FlowStage::done,
};

// The stage's name, e.g. "accessCode".
std::string_view rawValue(FlowStage stage);

// The stage whose name equals `raw` exactly; none for any other text.
std::optional<FlowStage> fromRawValue(std::string_view raw);

// Stages in which a recording exists: starting, recording and stopping.
constexpr bool hasRecording(FlowStage stage) {
    return stage == FlowStage::starting || stage == FlowStage::recording ||
           stage == FlowStage::stopping;
}

}  // namespace flow_stage
}  // namespace tolvane
