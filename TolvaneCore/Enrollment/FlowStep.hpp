/*
 * Names the journey's screens and declares their conversion to and from text.
 */
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace tolvane {

// The screens of the mobile recorder's journey.
enum class FlowStep {
    accessCode,
    intro,
    consent,
    guide,
    install,
    record,
    submit,
    notes,
    questionnaire,
    done,
    withdrawn,
    blocked
};

// Keep in declaration order: flowStep returns the entry at the index where it found the name.
inline constexpr std::array<FlowStep, 12> allFlowSteps = {
    FlowStep::accessCode,    FlowStep::intro,  FlowStep::consent,   FlowStep::guide,
    FlowStep::install,       FlowStep::record, FlowStep::submit,    FlowStep::notes,
    FlowStep::questionnaire, FlowStep::done,   FlowStep::withdrawn, FlowStep::blocked,
};

// The case name, e.g. "accessCode".
std::string_view rawValue(FlowStep step);
// Matches the whole name, case included; an unknown name gives nothing.
std::optional<FlowStep> flowStep(std::string_view rawValue);

}  // namespace tolvane
