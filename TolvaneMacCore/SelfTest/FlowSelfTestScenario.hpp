#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "TolvaneMacCore/Recording/StopReason.hpp"
#include "TolvaneMacCore/SelfTest/DevOverrides.hpp"

namespace tolvane {

// The six scripted runs of the flow self-test. Stored and named by their raw
// value, the case name.
enum class FlowSelfTestScenario { basic, maxlength, pausebudget, focus, window, hold };

namespace flow_selftest_scenario {

inline constexpr std::array<FlowSelfTestScenario, 6> allCases = {
    FlowSelfTestScenario::basic, FlowSelfTestScenario::maxlength, FlowSelfTestScenario::pausebudget,
    FlowSelfTestScenario::focus, FlowSelfTestScenario::window,    FlowSelfTestScenario::hold,
};

std::string_view rawValue(FlowSelfTestScenario scenario);
// Exactly the six names, case-sensitive; nothing for any other text.
std::optional<FlowSelfTestScenario> fromRawValue(std::string_view raw);

// At `atMs` of recorded time the participant presses pause; `forMs` of wall
// time later, resume. Without `forMs` the pause never ends.
struct Pause {
    std::int64_t atMs = 0;
    std::optional<std::int64_t> forMs;
    friend bool operator==(const Pause&, const Pause&) = default;
};

// At `atMs` of recorded time the recorder itself comes to the front for
// `forMs`, so the game loses the focus; then the game comes back.
struct FocusBreak {
    std::int64_t atMs = 0;
    std::int64_t forMs = 0;
    friend bool operator==(const FocusBreak&, const FocusBreak&) = default;
};

// At `atMs` of recorded time the test game is asked for a frame in points,
// or, with `fullScreen`, to enter (1) or leave (0) full screen; the frame is
// then all zeros and ignored.
struct WindowMove {
    std::int64_t atMs = 0;
    double x = 0;
    double y = 0;
    double w = 0;
    double h = 0;
    std::optional<int> fullScreen;
    friend bool operator==(const WindowMove&, const WindowMove&) = default;
};

// Everything the runner plays and expects in one scenario.
struct Plan {
    DevOverrides overrides;  // countdown 1 s and no sessions folder in every scenario
    std::vector<Pause> pauses;
    std::vector<FocusBreak> focusBreaks;
    std::vector<WindowMove> windowMoves;
    // The runner confirms the stop as soon as the clock allows; otherwise it
    // waits for the flow to stop the recording on its own.
    bool finishesByUser = false;
    StopReason expectedStopReason = StopReason::timeLimit;
    std::int64_t expectedFileMs = 0;  // length of the recording file

    friend bool operator==(const Plan&, const Plan&) = default;
};

Plan plan(FlowSelfTestScenario scenario);

}  // namespace flow_selftest_scenario
}  // namespace tolvane
