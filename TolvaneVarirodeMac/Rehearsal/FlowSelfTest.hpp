#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TolvaneMacCore/Capture/CaptureGeometry.hpp"
#include "TolvaneMacCore/Capture/CaptureTargeting.hpp"
#include "TolvaneMacCore/Game/GameCandidates.hpp"
#include "TolvaneMacCore/Recording/RecordingReport.hpp"
#include "TolvaneMacCore/SelfTest/FlowSelfTestOptions.hpp"
#include "TolvaneMacCore/SelfTest/FlowSelfTestReport.hpp"
#include "TolvaneMacCore/SelfTest/FlowSelfTestScenario.hpp"
#include "TolvaneVarirodeMac/Flow/ShellSeams.hpp"

namespace tolvane {

class FlowModel;

// Everything outside the flow model that the flow self-test touches: the audio output, the test
// game's bundle and process, the focus, the pointer, the game's windows and the displays, the
// finished file, the wall clock and the sleeps. Called on the main thread only.
class FlowSelfTestHost {
public:
    struct OutputState {
        std::optional<float> volume;
        std::optional<bool> muted;
    };
    // The launched test game.
    struct Game {
        std::int32_t processID = 0;
        std::optional<std::filesystem::path> bundlePath;
    };
    struct PixelSize {
        std::int64_t width = 0;
        std::int64_t height = 0;
    };

    virtual ~FlowSelfTestHost() = default;

    virtual OutputState outputState() = 0;
    // "Tolvane Test Game.app" beside the DEV bundle; none in any other build.
    virtual std::optional<std::filesystem::path> testGameLocation() = 0;

    // Starts the bundle with `arguments` and brings it to the front; returns once the process
    // runs. Throws std::exception whose what() names the cause.
    virtual Game launch(const std::filesystem::path& bundle,
                        const std::vector<std::string>& arguments) = 0;
    // A polite quit request, not awaited.
    virtual void terminate(const Game& game) = 0;
    virtual std::optional<std::int32_t> frontmostProcess() = 0;
    // Activates the game ignoring other applications and opens its bundle again with the
    // activation flag (without a bundle, the activation alone).
    virtual void bringToFront(const Game& game) = 0;
    // The same for the recorder itself.
    virtual void bringRecorderToFront() = 0;
    virtual void warpPointer(double x, double y) = 0;

    // The set-frame request to the test game: a frame, or only "full" 1 or 0.
    virtual void postSetFrame(const flow_selftest_scenario::WindowMove& move) = 0;
    virtual std::vector<WindowCandidate> windows(std::int32_t processID) = 0;
    virtual std::vector<DisplayInfo> displays() = 0;
    // The display's current mode in pixels; none when it cannot be read.
    virtual std::optional<PixelSize> displayMode(std::uint32_t displayID) = 0;

    virtual std::vector<RecordingReport::Track> tracks(const std::filesystem::path& file) = 0;

    // Wall-clock seconds on any fixed origin.
    virtual double nowSeconds() = 0;
    // Returns after `duration` while the main queue goes on running (the flow model's ticker,
    // results coming back, the focus keeper).
    virtual void sleep(std::chrono::milliseconds duration) = 0;
};

// The game picker as its screen drives it.
class FlowSelfTestPicker {
public:
    virtual ~FlowSelfTestPicker() = default;
    // Returns once the list of running games is fresh.
    virtual void refresh(FlowModel& model) = 0;
    virtual std::vector<GameCandidate> candidates(const FlowModel& model) = 0;
    virtual std::optional<GameCandidate> suggested(const FlowModel& model) = 0;
    virtual void choose(FlowModel& model, const GameCandidate& game) = 0;
};

// What the application hands the runner's own parts on this host.
struct FlowSelfTestHostSeams {
    std::optional<std::string> bundleId;
    // The frontmost application and activation.
    std::shared_ptr<AppWorkspace> workspace;
    // The default output's volume and mute state; none: unreadable, so not silent.
    std::function<FlowSelfTestHost::OutputState()> outputState;
    // Posts the set-frame notification to the test game.
    std::function<void(const flow_selftest_scenario::WindowMove&)> postSetFrame;
};

// The DEV build's "--flow-selftest" runner: it walks the live flow model through one scripted
// scenario against the built-in platform and the test game, with a real recording, and says in
// one report what it saw. It never throws and never stops the recording on a failure; every
// problem is a sentence in the report's `errors`.
struct FlowSelfTest final {
    FlowSelfTest() = delete;

    struct Parts {
        std::shared_ptr<FlowSelfTestHost> host;
        std::shared_ptr<FlowSelfTestPicker> picker;
    };

    static constexpr std::string_view notSilent =
        "refusing to run: mute the output or set its volume to 0 first (the self-test never "
        "changes the volume)";
    static constexpr std::string_view notDev =
        "self-test is only available in the DEV build, for its sibling test game";
    static constexpr std::string_view cannotMeasure = "cannot measure the test game window";

    // Runs on the main thread from a task of its own; its waits keep the main queue running.
    // Returns after the first fatal failure or once the report is complete. Reads only the options'
    // scenario and output folder.
    static FlowSelfTestReport run(const FlowSelfTestOptions& options, FlowModel& model,
                                  const Parts& parts);
    // The same with this host's own parts.
    static FlowSelfTestReport run(const FlowSelfTestOptions& options, FlowModel& model,
                                  FlowSelfTestHostSeams seams);
    static Parts hostParts(FlowSelfTestHostSeams seams);
    // The application's entry: runs with this host's parts and the running bundle's identifier,
    // then hands the report to `done`, on the main thread; the runner table writes it.
    static void start(const FlowSelfTestOptions& options, FlowModel& model,
                      const std::function<void(FlowSelfTestReport)>& done);

    // 0 when the report holds no error, else 1.
    static int exitStatus(const FlowSelfTestReport& report);
    // Writes the report to `reportPath` and returns the exit status. A report that cannot be
    // written cannot show a pass: the status is then 1 whatever the verdict.
    static int finish(const FlowSelfTestReport& report, const std::filesystem::path& reportPath);

    // The window scenario's measurement at the recording start: the game's main window in
    // pixels, its display's pixels, the size the encoder makes of that display, the first seen
    // frame and the display's frame in points. On failure `cannotMeasure` is appended and the
    // measured fields keep their values.
    static void measureWindow(FlowSelfTestHost& host, const FlowSelfTestHost::Game& game,
                              FlowSelfTestReport& report);

    // Checks of a window move, pure.
    // The largest of the game's ordinary on-screen windows (layer 0); of equal areas the one
    // listed first.
    static std::optional<ScreenRect> largestVisible(const std::vector<WindowCandidate>& windows);
    // The frame the measurement reads: the main window's, else the largest visible one's.
    static std::optional<ScreenRect> measuredFrame(std::int32_t processID,
                                                   const std::vector<WindowCandidate>& windows,
                                                   const std::vector<DisplayInfo>& displays);
    // Whether the game's windows show the request: a frame within 1.5 points on x, y, width and
    // height; a full-screen switch by the 98 % cover of the measured frame's display.
    static bool moveTook(const flow_selftest_scenario::WindowMove& move, std::int32_t processID,
                         const std::vector<WindowCandidate>& windows,
                         const std::vector<DisplayInfo>& displays);
};

}  // namespace tolvane
