// The flow self-test's run frame: guards, the stages from the access code to the summary, the
// picker, the test game's launch and quit, the focus keeper and the report. The steps played
// while the recording runs are in FlowSelfTestSteps.cpp.

#include "TolvaneVarirodeMac/Rehearsal/FlowSelfTest.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include "TolvaneMacCore/Base/BuildMetadata.hpp"
#include "TolvaneMacCore/Flow/FlowNotice.hpp"
#include "TolvaneMacCore/Flow/FlowStage.hpp"
#include "TolvaneMacCore/Recording/StopReason.hpp"
#include "TolvaneMacCore/SelfTest/DevStandInPlatform.hpp"
#include "TolvaneMacCore/SelfTest/SelfTestPolicy.hpp"
#include "TolvaneVarirodeMac/Flow/FlowModel.hpp"
#include "TolvaneVarirodeMac/Rehearsal/FlowSelfTestRun.hpp"

namespace tolvane {

using namespace std::chrono_literals;
namespace ev = flow_event;

namespace flow_selftest_detail {

namespace {

// The keeper's next pass, 200 ms after the last one, while the recording runs.
void keeperPass(const std::shared_ptr<Keeper>& keeper) {
    // One pass of a chain that reposts itself at the end; each early return therefore ends the
    // keeper for good. The weak lock guards against a model destroyed between two passes, since
    // the queued task owns the keeper but not the model.
    if (keeper->cancelled) return;
    const auto self = keeper->model.lock();
    if (!self) return;
    FlowModel& model = **self;
    const FlowStage stage = model.flow().stage();
    if (stage != FlowStage::recording && stage != FlowStage::starting) return;
    if (keeper->parking) keeper->host->warpPointer(keeper->parking->first, keeper->parking->second);
    // While the flag is set the pass still parks the pointer and schedules the next one, but
    // leaves the focus where it is.
    if (!keeper->focusBreakActive) {
        const auto front = keeper->host->frontmostProcess();
        if (!front || *front != keeper->game.processID) {
            // Counted per pass, not per loss of focus: a game that stays behind for three passes
            // adds 3. An unknown front process counts as a loss too.
            ++keeper->report->focusRestores;
            keeper->host->bringToFront(keeper->game);
        }
    }
    model.queue().postAfter(Keeper::interval, [keeper] { keeperPass(keeper); });
}

}  // namespace

// The scenario and its expected stop reason go into the report at once, so a run that fails at its
// first guard still says what it was meant to show. Wall time is measured from here.
Run::Run(const FlowSelfTestOptions& options, FlowModel& model, FlowSelfTest::Parts parts)
    : model(model),
      host(*parts.host),
      parts(std::move(parts)),
      scenario(options.scenario),
      plan(flow_selftest_scenario::plan(options.scenario)),
      report(std::make_shared<FlowSelfTestReport>()) {
    report->scenario = std::string(flow_selftest_scenario::rawValue(scenario));
    report->expectedStopReason = std::string(stop_reason::rawValue(plan.expectedStopReason));
    started = host.nowSeconds();
}

bool Run::recording() const { return model.flow().stage() == FlowStage::recording; }

// Tells the steps whether to go on. Leaving the recording stage is a plain false without an error,
// since the flow may end the recording itself. Passing the deadline latches stepsExpired, so the
// error is added once however often the steps ask, and the answer stays false from then on.
bool Run::stepping() {
    if (!recording()) return false;
    if (!stepsExpired && host.nowSeconds() > stepsDeadline) {
        stepsExpired = true;
        report->errors.emplace_back("the scenario's steps did not finish in time");
    }
    return !stepsExpired;
}

// The stage is tested before the clock, so even a timeout of 0 gets one look and a stage reached
// during the last sleep still counts. Only the current stage is seen: one entered and left between
// two polls is missed.
bool Run::waitFor(FlowStage stage, double timeoutSeconds) {
    const double deadline = host.nowSeconds() + timeoutSeconds;
    for (;;) {
        if (model.flow().stage() == stage) return true;
        if (host.nowSeconds() > deadline) return false;
        host.sleep(poll);
    }
}

// Waits for recorded time, not wall time. It returns in the same way when the target is reached
// and when the steps must stop, so a caller that goes on acting has to ask stepping() again.
void Run::waitRecorded(std::int64_t targetMs) {
    // A paused clock stands still; the flow's own time and pause limits end the recording, and
    // the steps' deadline covers a clock that never moves.
    for (;;) {
        if (!stepping()) return;
        const auto& timeline = model.flow().timeline();
        if (!timeline) {
            // Without a timeline nothing has been recorded yet: a target of 0 is already met,
            // while 5000 keeps polling.
            if (targetMs <= 0) return;
        } else if (timeline->recordedMs(model.clock().elapsedMs()) >= targetMs) {
            return;
        }
        host.sleep(poll);
    }
}

// The stage list is rebuilt instead of extended because this can run twice, for instance when
// ending the game throws after a normal finish and run() then records the failure.
void Run::fillEnd() {
    report->stages.clear();
    for (const FlowStage stage : model.stageLog()) {
        report->stages.emplace_back(flow_stage::rawValue(stage));
    }
    report->wallSeconds = host.nowSeconds() - started;
}

// Returns a copy. The keeper shares the original and may still count focus restores in it, which
// no longer change the returned result.
FlowSelfTestReport Run::fail(const std::string& message) {
    report->errors.push_back(message);
    fillEnd();
    return *report;
}

// For failures once the game may be running. `game` is empty when the launch was never reached or
// threw, and then there is nothing to end.
FlowSelfTestReport Run::failAndQuit(const std::string& message) {
    FlowSelfTestReport result = fail(message);
    if (game) host.terminate(*game);
    return result;
}

// Needs `game` to be set, and any cursorPoint to be in the report already: the parking place is
// copied here once and later changes to the report do not move it.
void Run::startKeeper() {
    keeper = std::make_shared<Keeper>();
    keeper->model = model.lifetime();
    keeper->host = parts.host;
    keeper->game = *game;
    keeper->report = report;
    if (report->cursorPoint.size() == 2) {
        keeper->parking = std::pair{report->cursorPoint[0], report->cursorPoint[1]};
    }
    // A task of its own: its first pass runs at the runner's next wait.
    model.queue().post([keeper = keeper] { keeperPass(keeper); });
}

// Only sets a flag. The pass already queued finds it, returns and does not repost, and its own
// shared pointer keeps the keeper alive until then.
void Run::stopKeeper() {
    if (keeper) keeper->cancelled = true;
}

// The whole run in order; each stage must be seen within its limit before the next event is sent.
// Failures up to the launch use fail(), later ones failAndQuit(), so that the test game does not
// outlive a broken run. Whatever the report gathered before a failure is kept in it.
FlowSelfTestReport Run::go() {
    const FlowSelfTestHost::OutputState output = host.outputState();
    // Checked before anything is launched or sent, so a machine with audible output is left
    // untouched apart from the report.
    if (!SelfTestPolicy::audioIsSilent(output.volume, output.muted)) {
        return fail(std::string(FlowSelfTest::notSilent));
    }
    const auto gameBundle = host.testGameLocation();
    if (!gameBundle) return fail(std::string(FlowSelfTest::notDev));
    if (!outputDir.empty()) {
        std::error_code ignored;  // the recordings' folder is made by the store itself
        std::filesystem::create_directories(outputDir, ignored);
    }

    if (!waitFor(FlowStage::accessCode, 5)) {
        return fail("the flow did not start on the access code (permissions?)");
    }
    model.submitCode(std::string(DevStandInPlatform::sessionCode));
    if (!waitFor(FlowStage::briefing, 15)) return fail("the stand-in code was not accepted");
    model.send(ev::BriefingAccepted{});
    if (!waitFor(FlowStage::chooseGame, 5)) return fail("no game picker");

    std::vector<std::string> arguments;
    if (scenario == FlowSelfTestScenario::window) arguments.emplace_back("--wander");
    try {
        game = host.launch(*gameBundle, arguments);
    } catch (const std::exception& error) {
        return fail(std::string("cannot launch the test game: ") + error.what());
    }

    // The game's window needs a moment to map before the picker can list it.
    host.sleep(2s);
    FlowSelfTestPicker& picker = *parts.picker;
    // Refreshed before the list and the suggestion are read, so that both can include the game
    // launched above.
    picker.refresh(model);
    const std::vector<GameCandidate> candidates = picker.candidates(model);
    const std::optional<GameCandidate> suggested = picker.suggested(model);
    report->pickerCount = static_cast<std::int64_t>(candidates.size());
    for (const GameCandidate& candidate : candidates) {
        if (candidate.bundleId == BuildMetadata::devBundleId) report->pickerContainsRecorder = true;
        if (candidate.processID == game->processID) report->pickerContainsGame = true;
    }
    report->pickerPreselectedGame = suggested && suggested->processID == game->processID;
    if (!suggested) return failAndQuit("the test game is not in the picker");
    picker.choose(model, *suggested);
    if (!waitFor(FlowStage::ready, 5)) return failAndQuit("no ready screen");

    model.send(ev::StartPressed{});
    if (!waitFor(FlowStage::recording, 15)) {
        const auto& banner = model.flow().banner();
        return failAndQuit("the recording did not start (notice: " +
                           (banner ? describe(*banner) : std::string("none")) +
                           ", error: " + model.lastStartError.value_or("none") + ")");
    }

    if (scenario == FlowSelfTestScenario::window) {
        FlowSelfTest::measureWindow(host, *game, *report);
        if (report->displayFramePoints.size() == 4) {
            const auto& d = report->displayFramePoints;
            // The frame is used as x, y, width, height. For {100, 50, 800, 600} the point is x =
            // 100 + 400 = 500 and y = 50 + 600 - 30 = 620: centred across, 30 points inside the
            // far edge in y. It must be set before startKeeper(), which parks the pointer there.
            report->cursorPoint = {d[0] + d[2] * 0.5, d[1] + d[3] - 30};
        }
    }
    startKeeper();
    playSteps();

    // The steps may return early, having finished or run out of time, while the recording goes on;
    // this wait leaves the flow up to 60 s to end it.
    if (!waitFor(FlowStage::summary, 60)) {
        stopKeeper();
        return failAndQuit("no summary (stage " +
                           std::string(flow_stage::rawValue(model.flow().stage())) + ")");
    }
    // Collected while the flow is still on the summary. The stage log is read after the dismissal
    // has been sent.
    collectSummary();
    model.send(ev::SummaryDismissed{});
    fillEnd();
    stopKeeper();
    host.terminate(*game);
    return *report;
}

// Copies the flow's outcome into the report and turns mismatches into errors. Durations come in
// milliseconds and are stored as seconds, so 12500 becomes 12.5. With no summary the related
// fields keep their values, and the checks at the end record what is missing.
void Run::collectSummary() {
    FlowSelfTestReport& r = *report;
    if (const auto& summary = model.flow().summary()) {
        r.stopReason = std::string(stop_reason::rawValue(summary->stopReason));
        r.summaryDurationSeconds = static_cast<double>(summary->durationMs) / 1000;
        r.summaryPausedSeconds = static_cast<double>(summary->pausedMs) / 1000;
        r.creditedSeconds = static_cast<double>(summary->creditedMs) / 1000;
        r.requirementMet = summary->requirementMet();
        r.filePath = summary->filePath;
        r.fileBytes = summary->fileBytes;
    }
    r.notices.clear();
    for (const FlowNotice& notice : model.noticeLog()) r.notices.push_back(describe(notice));

    if (!r.filePath.empty()) {
        r.tracks = host.tracks(r.filePath);
        if (const auto& store = model.store()) {
            std::vector<RecordingStore::Clip> clips;
            try {
                clips = store->clips();
            } catch (const std::exception&) {
                // A store that cannot be listed leaves the manifest fields unset and adds no
                // error. Otherwise the last clip in the list is taken as this run's.
                clips.clear();
            }
            if (!clips.empty()) {
                r.manifestStatus = clips.back().manifest.status;
                r.manifestEndReason = clips.back().manifest.endReason;
            }
        }
    }
    // The recorder's own errors join the list, so a run with the right stop reason still fails
    // when the recorder reported a problem.
    if (model.lastReport) {
        for (const std::string& error : model.lastReport->errors) r.errors.push_back(error);
    }
    // An empty stop reason differs from any text, so a run without a summary is recorded as "stop
    // reason nil" with the expected one beside it.
    if (r.stopReason != r.expectedStopReason) {
        r.errors.push_back("stop reason " + r.stopReason.value_or("nil") + ", expected " +
                           r.expectedStopReason);
    }
    if (r.filePath.empty()) r.errors.emplace_back("no recording file");
}

}  // namespace flow_selftest_detail

// Plays one run to its end on the calling thread and returns its report by value. The output
// folder is set between construction and go(), which creates it only when the path is not empty.
FlowSelfTestReport FlowSelfTest::run(const FlowSelfTestOptions& options, FlowModel& model,
                                     const Parts& parts) {
    flow_selftest_detail::Run run(options, model, parts);
    run.outputDir = options.outputDirPath;
    try {
        return run.go();
    } catch (const std::exception& error) {
        // A seam that throws where none should: the run still ends with a report.
        run.stopKeeper();
        return run.failAndQuit(std::string("the self-test failed: ") + error.what());
    }
}

// The errors list alone decides. Other findings, such as the picker flags or the focus restore
// count, are reported without failing the run.
int FlowSelfTest::exitStatus(const FlowSelfTestReport& report) {
    return report.errors.empty() ? 0 : 1;
}

int FlowSelfTest::finish(const FlowSelfTestReport& report,
                         const std::filesystem::path& reportPath) {
    try {
        report.write(reportPath);
    } catch (const std::exception&) {
        // Without its report a run cannot show that it passed.
        return 1;
    }
    return exitStatus(report);
}

}  // namespace tolvane
