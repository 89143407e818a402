#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "TolvaneMacCore/Recording/RecordingReport.hpp"
#include "TolvaneMacCore/SelfTest/FlowSelfTestReport.hpp"
#include "TolvaneMacCore/SelfTest/PlatformFlowReport.hpp"
#include "TolvaneVarirodeMac/Rehearsal/DevLaunch.hpp"

namespace tolvane {

class FlowModel;

// The DEV build's runners and which one takes over the process. At most one runs, the first in
// this order whose options were given and whose entry is installed: the UI preview, the record
// self-test, the platform-flow rehearsal, the flow self-test. A runner only does its work and
// hands back its result; the dispatch here writes its report and ends the process with its exit
// code:
//   UI preview       unsaved captures and failures to standard error; 0 without failures, else 1
//   record self-test the report to its path; 0 when its `errors` is empty, else 1
//   platform flow    the report to its path, the access code kept out; then the ordinary quit
//                    path, whose loop ends with 0 when `passed`, else 1 (after 30 s at the
//                    latest, with the same code)
//   flow self-test   the report to its path; 0 when its `errors` is empty, else 1
// A report that cannot be written fails the run (exit code 1), whatever the result.
//
// Adding a runner: assign its entry in DevRunnersInstalled.cpp, one line, for example
//     runners.flowSelfTest = &FlowSelfTest::run;
// where the function has the entry's signature below and calls `done` once, on the main thread,
// with its result. Entries left empty are skipped.
struct DevRunners {
    template <class Result>
    using Done = std::function<void(Result)>;

    struct UIPreviewResult {
        std::vector<std::string> failures;
        // The optional real-window captures that could not be saved.
        std::vector<std::string> unsavedCaptures;
    };

    enum class Kind { uiPreview, recordSelfTest, platformFlow, flowSelfTest };

    // The runners drive the flow model the window shows; the record self-test works without it.
    std::function<void(const std::string& directory, FlowModel&, Done<UIPreviewResult>)> uiPreview;
    std::function<void(const SelfTestOptions&, Done<RecordingReport>)> recordSelfTest;
    std::function<void(const PlatformFlowSelfTestOptions&, FlowModel&, Done<PlatformFlowReport>)>
        platformFlow;
    std::function<void(const FlowSelfTestOptions&, FlowModel&, Done<FlowSelfTestReport>)>
        flowSelfTest;

    // The runners this executable has (DevRunnersInstalled.cpp).
    static DevRunners installed();

    // What a runner's end needs of the application.
    struct Host {
        FlowModel* model = nullptr;
        // Ends the loop at once with the status.
        std::function<void(int)> exit;
        // Asks the ordinary quit path to end the loop with the status.
        std::function<void(int)> quit;
        // Where the UI preview's lines go; null: standard error.
        std::ostream* errors = nullptr;
    };

    static constexpr std::chrono::seconds platformFlowQuitLimit{30};

    // The runner that would run: the first that applies and is installed; nothing for none.
    std::optional<Kind> choose(const DevLaunch& launch) const;
    // Starts that runner on the model's main queue; nothing and no effect when none applies.
    std::optional<Kind> start(const DevLaunch& launch, Host host) const;

    // The lines of the UI preview's end and its exit code.
    static int finishUIPreview(const UIPreviewResult& result, std::ostream& errors);
};

}  // namespace tolvane
