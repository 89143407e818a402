#pragma once

// The state of one flow self-test run, shared by its frame (FlowSelfTest.cpp) and its scenario
// steps (FlowSelfTestSteps.cpp). Not for other callers.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "TolvaneMacCore/Flow/FlowStage.hpp"
#include "TolvaneVarirodeMac/Rehearsal/FlowSelfTest.hpp"

namespace tolvane::flow_selftest_detail {

// The focus keeper: a chain of main-queue passes that brings the game back to the front after
// any focus loss outside a focus break and parks the pointer, while the recording runs.
struct Keeper {
    static constexpr std::chrono::milliseconds interval{200};

    std::weak_ptr<FlowModel*> model;
    std::shared_ptr<FlowSelfTestHost> host;
    FlowSelfTestHost::Game game;
    std::shared_ptr<FlowSelfTestReport> report;
    std::optional<std::pair<double, double>> parking;
    bool focusBreakActive = false;
    bool cancelled = false;
};

struct Run {
    // Stage waits, the recording clock and the stop condition are polled this often.
    static constexpr std::chrono::milliseconds poll{50};
    // How long a window move or a focus change may take to show.
    static constexpr double settleSeconds = 5;

    Run(const FlowSelfTestOptions& options, FlowModel& model, FlowSelfTest::Parts parts);

    FlowSelfTestReport go();
    bool recording() const;
    // The recording runs and the steps still have time: a clock that stands still (no timeline,
    // a stalled capture) must not keep the run waiting for ever.
    bool stepping();
    bool waitFor(FlowStage stage, double timeoutSeconds);
    // Until the recording clock reaches `targetMs` or the flow leaves the recording.
    void waitRecorded(std::int64_t targetMs);
    void fillEnd();
    FlowSelfTestReport fail(const std::string& message);
    FlowSelfTestReport failAndQuit(const std::string& message);
    void startKeeper();
    void stopKeeper();
    void collectSummary();

    // The scenario's steps, in this order.
    void playSteps();
    void playPauses();
    void playWindowMoves();
    void playFocusBreaks();
    void playStop();
    bool focusBreakActive() const { return keeper && keeper->focusBreakActive; }
    void setFocusBreakActive(bool active) {
        if (keeper) keeper->focusBreakActive = active;
    }

    FlowModel& model;
    FlowSelfTestHost& host;
    FlowSelfTest::Parts parts;
    FlowSelfTestScenario scenario;
    flow_selftest_scenario::Plan plan;
    std::string outputDir;
    std::shared_ptr<FlowSelfTestReport> report;
    double started = 0;
    std::optional<FlowSelfTestHost::Game> game;
    std::shared_ptr<Keeper> keeper;
    double stepsDeadline = 0;
    bool stepsExpired = false;
};

}  // namespace tolvane::flow_selftest_detail
