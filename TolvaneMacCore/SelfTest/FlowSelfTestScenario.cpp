/*
 * Turns each scripted self-test run into its text name and back, and into the plan a runner plays
 * and checks. A name is parsed with fromRawValue, and the scenario it gives selects one branch in
 * plan, which fills a fresh Plan by value. The functions share no mutable state, so they can be
 * called in any order. The name table, the enumeration and allCases have to stay in step.
 */
#include "TolvaneMacCore/SelfTest/FlowSelfTestScenario.hpp"

namespace tolvane::flow_selftest_scenario {

namespace {

// rawValue indexes this table by the enumerator's number, so the order must be the order of
// declaration: window is 4 and gives "window".
constexpr std::array<std::string_view, 6> names = {"basic", "maxlength", "pausebudget",
                                                   "focus", "window",    "hold"};

// All three arguments are milliseconds of the same type, so swapped ones still compile; the order
// is required, bonus, pause limit.
DevOverrides overrides(std::int64_t requiredMs, std::int64_t bonusMs, std::int64_t pauseLimitMs) {
    DevOverrides o;
    o.requiredMs = requiredMs;
    o.bonusMs = bonusMs;
    o.pauseLimitMs = pauseLimitMs;
    // One second of countdown keeps every scenario short; the sessions folder
    // comes from the run's output folder.
    o.countdownSeconds = 1;
    return o;
}

}  // namespace

std::string_view rawValue(FlowSelfTestScenario scenario) {
    return names[static_cast<std::size_t>(scenario)];
}

// Searches allCases, so a scenario left out of that list would have a name that cannot be parsed
// back.
std::optional<FlowSelfTestScenario> fromRawValue(std::string_view raw) {
    for (const FlowSelfTestScenario scenario : allCases) {
        if (rawValue(scenario) == raw) return scenario;
    }
    return std::nullopt;
}

// A branch sets only what differs from Plan's defaults: without a line for them there are no
// pauses, breaks or moves, and finishesByUser stays false.
Plan plan(FlowSelfTestScenario scenario) {
    Plan p;
    switch (scenario) {
        case FlowSelfTestScenario::basic:
            p.overrides = overrides(20'000, 5'000, 10'000);
            // The 4 s pause stays below the 10 s limit and adds nothing to the file, which is
            // expected to last the required 20 s.
            p.pauses = {{8'000, 4'000}};
            p.finishesByUser = true;
            p.expectedStopReason = StopReason::timeLimit;
            p.expectedFileMs = 20'000;
            break;
        case FlowSelfTestScenario::maxlength:
            p.overrides = overrides(8'000, 4'000, 10'000);
            p.expectedStopReason = StopReason::timeLimit;
            // Nobody confirms the stop here, so the recording runs through the bonus too: 8,000 +
            // 4,000 = 12,000 ms.
            p.expectedFileMs = 12'000;
            break;
        case FlowSelfTestScenario::pausebudget:
            p.overrides = overrides(30'000, 5'000, 5'000);
            // The pause has no end, so the 5 s limit runs out; only the 4 s recorded before it are
            // expected in the file.
            p.pauses = {{4'000, std::nullopt}};
            p.expectedStopReason = StopReason::pauseTimeout;
            p.expectedFileMs = 4'000;
            break;
        case FlowSelfTestScenario::focus:
            p.overrides = overrides(12'000, 4'000, 10'000);
            // The focus is away for 3 s, yet the expected length is still the full 12 s required.
            p.focusBreaks = {{4'000, 3'000}};
            p.finishesByUser = true;
            p.expectedStopReason = StopReason::timeLimit;
            p.expectedFileMs = 12'000;
            break;
        case FlowSelfTestScenario::window:
            // The last move comes at 22.5 s, well inside the 28 s required, so all of them fall
            // within the recording.
            p.overrides = overrides(28'000, 5'000, 10'000);
            // Shrink, reshape, move, full screen and back, a window too small
            // to record well, then a last ordinary frame.
            p.windowMoves = {
                {3'000, 260, 140, 800, 500, std::nullopt},
                {7'000, 260, 140, 520, 640, std::nullopt},
                {11'000, 120, 90, 1'000, 560, std::nullopt},
                {13'000, 0, 0, 0, 0, 1},
                {17'000, 0, 0, 0, 0, 0},
                {19'000, 500, 300, 40, 40, std::nullopt},
                {22'500, 260, 140, 700, 500, std::nullopt},
            };
            p.finishesByUser = true;
            p.expectedStopReason = StopReason::timeLimit;
            p.expectedFileMs = 28'000;
            break;
        case FlowSelfTestScenario::hold:
            // Two minutes required: the run ends by interrupting the process,
            // never by the clock.
            p.overrides = overrides(120'000, 5'000, 30'000);
            p.expectedStopReason = StopReason::processInterrupted;
            p.expectedFileMs = 0;
            break;
    }
    return p;
}

}  // namespace tolvane::flow_selftest_scenario
