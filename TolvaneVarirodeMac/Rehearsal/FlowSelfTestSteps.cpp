// The flow self-test's steps while the recording runs (pauses, window moves, focus breaks, the
// participant's stop) and the window checks behind them.

#include <cmath>
#include <string>

#include "TolvaneCore/Base/RecordingPolicy.hpp"
#include "TolvaneVarirodeMac/Flow/FlowModel.hpp"
#include "TolvaneVarirodeMac/Rehearsal/FlowSelfTest.hpp"
#include "TolvaneVarirodeMac/Rehearsal/FlowSelfTestRun.hpp"

namespace tolvane {

using namespace std::chrono_literals;
namespace ev = flow_event;
using flow_selftest_scenario::WindowMove;

namespace {

// A frame move counts as followed within this many points on each of x, y, width and height.
constexpr double frameTolerance = 1.5;

std::vector<double> asList(const ScreenRect& frame) {
    return {frame.x, frame.y, frame.width, frame.height};
}

bool within(double a, double b) { return std::fabs(a - b) < frameTolerance; }

}  // namespace

std::optional<ScreenRect> FlowSelfTest::largestVisible(
    const std::vector<WindowCandidate>& windows) {
    std::optional<ScreenRect> best;
    for (const WindowCandidate& window : windows) {
        if (window.layer != 0 || !window.isOnScreen) continue;
        if (!best || window.frame.area() > best->area()) best = window.frame;
    }
    return best;
}

std::optional<ScreenRect> FlowSelfTest::measuredFrame(std::int32_t processID,
                                                      const std::vector<WindowCandidate>& windows,
                                                      const std::vector<DisplayInfo>& displays) {
    if (const auto main = CaptureGeometry::mainWindow(processID, std::nullopt, windows, displays)) {
        return main->frame;
    }
    return largestVisible(windows);
}

bool FlowSelfTest::moveTook(const WindowMove& move, std::int32_t processID,
                            const std::vector<WindowCandidate>& windows,
                            const std::vector<DisplayInfo>& displays) {
    const std::optional<ScreenRect> measured = measuredFrame(processID, windows, displays);
    if (!measured) return false;
    if (!move.fullScreen) {
        const ScreenRect frame = largestVisible(windows).value_or(*measured);
        return within(frame.width, move.w) && within(frame.height, move.h) &&
               within(frame.minX(), move.x) && within(frame.minY(), move.y);
    }
    const bool wantsFull = *move.fullScreen != 0;
    const auto display = CaptureGeometry::display(*measured, displays, std::nullopt);
    // A window on no display is surely not full screen.
    if (!display) return !wantsFull;
    const bool isFull = measured->intersectionArea(display->frame) >=
                        CaptureGeometry::fullScreenCoverage * display->frame.area();
    return isFull == wantsFull;
}

void FlowSelfTest::measureWindow(FlowSelfTestHost& host, const FlowSelfTestHost::Game& game,
                                 FlowSelfTestReport& report) {
    const auto windows = host.windows(game.processID);
    const auto displays = host.displays();
    const auto main = CaptureGeometry::mainWindow(game.processID, std::nullopt, windows, displays);
    const auto display =
        main ? CaptureGeometry::display(main->frame, displays, std::nullopt) : std::nullopt;
    const auto mode = display ? host.displayMode(display->id) : std::nullopt;
    if (!mode) {
        report.errors.emplace_back(cannotMeasure);
        return;
    }
    const double scale =
        display->frame.width > 0 ? static_cast<double>(mode->width) / display->frame.width : 1.0;
    const ScreenRect source = CaptureGeometry::sourceRect(main->frame, display->frame);
    report.windowPixelWidth = std::llround(source.width * scale);
    report.windowPixelHeight = std::llround(source.height * scale);
    report.displayPixelWidth = mode->width;
    report.displayPixelHeight = mode->height;
    // The encoder is sized by the display, not by the window: a window that grows mid-recording
    // keeps its detail.
    const auto encoded =
        RecordingPolicy::encodedSize(static_cast<int>(mode->width), static_cast<int>(mode->height));
    report.expectedVideoWidth = encoded.width;
    report.expectedVideoHeight = encoded.height;
    report.seenWindowFrames = {asList(main->frame)};
    report.displayFramePoints = asList(display->frame);
}

namespace flow_selftest_detail {

void Run::playSteps() {
    // Twice the longest the flow lets a clip run, its pause limit included, and a minute more
    // for the window checks: far beyond any scenario that behaves.
    std::int64_t stopAtMs =
        plan.overrides.requiredMs.value_or(0) + plan.overrides.bonusMs.value_or(0);
    std::int64_t pauseLimitMs = plan.overrides.pauseLimitMs.value_or(0);
    if (const auto& timeline = model.flow().timeline()) {
        stopAtMs = timeline->plan().stopAtMs;
        pauseLimitMs = timeline->pauseLimitMs();
    }
    stepsDeadline =
        host.nowSeconds() + 2.0 * static_cast<double>(stopAtMs + pauseLimitMs) / 1000 + 60;
    playPauses();
    playWindowMoves();
    playFocusBreaks();
    if (plan.finishesByUser) playStop();
}

void Run::playPauses() {
    for (const auto& pause : plan.pauses) {
        waitRecorded(pause.atMs);
        if (!stepping()) return;
        model.send(ev::PausePressed{});
        // A pause without a length is never resumed: the pause limit ends the recording.
        if (!pause.forMs) return;
        host.sleep(std::chrono::milliseconds(*pause.forMs));
        model.send(ev::ResumePressed{});
    }
}

void Run::playWindowMoves() {
    const std::int32_t pid = game->processID;
    for (const WindowMove& move : plan.windowMoves) {
        waitRecorded(move.atMs);
        if (!stepping()) return;
        host.postSetFrame(move);
        const double deadline = host.nowSeconds() + settleSeconds;
        host.sleep(200ms);
        for (;;) {
            const auto windows = host.windows(pid);
            const auto displays = host.displays();
            const auto measured = FlowSelfTest::measuredFrame(pid, windows, displays);
            if (measured && FlowSelfTest::moveTook(move, pid, windows, displays)) {
                // The window manager may still settle the frame; the one recorded is 1 s later.
                host.sleep(1s);
                const auto after = host.windows(pid);
                report->seenWindowFrames.push_back(
                    asList(FlowSelfTest::largestVisible(after).value_or(*measured)));
                ++report->windowChangesSeen;
                break;
            }
            if (host.nowSeconds() >= deadline) {
                report->errors.push_back(
                    "the test game window did not take the requested frame at " +
                    std::to_string(move.atMs) + " ms");
                break;
            }
            host.sleep(200ms);
        }
    }
}

void Run::playFocusBreaks() {
    for (const auto& focusBreak : plan.focusBreaks) {
        waitRecorded(focusBreak.atMs);
        if (!stepping()) return;
        // Set before the focus moves, so the keeper does not undo the break.
        setFocusBreakActive(true);
        host.bringRecorderToFront();
        const auto automatic = [this] {
            return model.flow().pauseKind() == std::optional<PauseKind>(PauseKind::automatic);
        };
        double deadline = host.nowSeconds() + settleSeconds;
        while (!automatic() && host.nowSeconds() < deadline) host.sleep(poll);
        if (!automatic())
            report->errors.emplace_back("the flow did not pause when the game lost focus");

        host.sleep(std::chrono::milliseconds(focusBreak.forMs));
        host.bringToFront(*game);
        const auto paused = [this] {
            const auto& timeline = model.flow().timeline();
            return timeline && timeline->isPaused();
        };
        deadline = host.nowSeconds() + settleSeconds;
        while (paused() && host.nowSeconds() < deadline) host.sleep(poll);
        if (paused())
            report->errors.emplace_back("the flow did not resume when the game came back");
        setFocusBreakActive(false);
    }
}

void Run::playStop() {
    // The flow ends the recording at its time limit at the latest; the steps' deadline covers
    // a clock that never gets there.
    for (;;) {
        if (!stepping()) return;
        const auto& timeline = model.flow().timeline();
        if (timeline && timeline->canFinish(model.clock().elapsedMs())) break;
        host.sleep(poll);
    }
    model.setConfirmingStop(false);
    model.send(ev::StopConfirmed{});
}

}  // namespace flow_selftest_detail
}  // namespace tolvane
