// The flow self-test's seams on this host: the test game started from its bundle, the focus
// through the workspace's active-window requests, the game's windows and the displays from the
// window server, the pointer warped on the X display, the finished file read back with the
// movie reader, and sleeps that keep the Qt event loop running.

#include <chrono>
#include <stdexcept>

#include "HostKit/Bundle/BundleExecutable.hpp"
#include "HostKit/Bundle/InfoPlistStrings.hpp"
#include "HostKit/Bundle/RunningBundle.hpp"
#include "HostKit/Capture/PointerWarp.hpp"
#include "HostKit/Workspace/InstanceLaunch.hpp"
#include "HostKit/Workspace/Processes.hpp"
#include "TolvaneMacCapture/CaptureSources.hpp"
#include "TolvaneMacCore/Base/BuildMetadata.hpp"
#include "TolvaneMacCore/SelfTest/SelfTestPolicy.hpp"
#include "TolvaneVarirodeMac/Flow/FlowModel.hpp"
#include "TolvaneVarirodeMac/Host/HostWorkspace.hpp"
#include "TolvaneVarirodeMac/Rehearsal/FlowSelfTest.hpp"
#include "TolvaneVarirodeMac/Rehearsal/SelfTest.hpp"
#include "TolvaneVarirodeMac/Rehearsal/SystemAudio.hpp"
#include "TolvaneVarirodeMac/Rehearsal/TestGameControl.hpp"

// Qt last: its "signals" keyword would otherwise rename identifiers in our headers.
#include <QEventLoop>
#include <QTimer>

namespace tolvane {

using namespace std::chrono_literals;

namespace {

class HostFlowSelfTest final : public FlowSelfTestHost {
public:
    explicit HostFlowSelfTest(FlowSelfTestHostSeams seams) : seams_(std::move(seams)) {}

    OutputState outputState() override {
        return seams_.outputState ? seams_.outputState() : OutputState{};
    }

    std::optional<std::filesystem::path> testGameLocation() override {
        const auto bundle = hostkit::RunningBundle::path();
        if (!bundle) return std::nullopt;
        return SelfTestPolicy::gamePath(seams_.bundleId, *bundle, std::nullopt);
    }

    Game launch(const std::filesystem::path& bundle,
                const std::vector<std::string>& arguments) override {
        const auto found = hostkit::BundleExecutable::of(bundle);
        if (!found)
            throw std::runtime_error("no executable named in the Info.plist of " + bundle.string());
        const std::filesystem::path executable = *found;
        std::vector<std::string> argv{executable.string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        // Throws std::system_error naming the spawn's failure (a missing game among them).
        const pid_t pid = InstanceLaunch::start(executable, argv);
        return Game{static_cast<std::int32_t>(pid), bundle};
    }

    void terminate(const Game& game) override {
        const std::string bundle = game.bundlePath ? game.bundlePath->string() : std::string();
        hostkit::signalProcess(game.processID, hostkit::ProcessSignal::terminate, [&] {
            // Only the game we started: a pid reused by another program is left alone.
            const auto running = hostkit::runningApplication(game.processID);
            return running && running->bundlePath == bundle;
        });
    }

    std::optional<std::int32_t> frontmostProcess() override {
        if (!seams_.workspace) return std::nullopt;
        const auto front = seams_.workspace->frontmost();
        if (!front) return std::nullopt;
        return front->processID;
    }

    // Opening the bundle again would start a second copy here, not activate the first one:
    // the activation request alone brings the window to the front.
    void bringToFront(const Game& game) override {
        if (seams_.workspace) seams_.workspace->activate(game.processID);
    }
    void bringRecorderToFront() override {
        if (seams_.workspace)
            seams_.workspace->activate(static_cast<std::int32_t>(InstanceLaunch::currentProcess()));
    }

    void warpPointer(double x, double y) override { (void)hostkit::warpPointer(x, y); }

    void postSetFrame(const flow_selftest_scenario::WindowMove& move) override {
        if (seams_.postSetFrame) seams_.postSetFrame(move);
    }

    std::vector<WindowCandidate> windows(std::int32_t processID) override {
        return WindowServer::windows(processID);
    }
    std::vector<DisplayInfo> displays() override { return WindowServer::displays(); }
    // Displays are measured in pixels on this host: a mode is its display's frame.
    std::optional<PixelSize> displayMode(std::uint32_t displayID) override {
        for (const DisplayInfo& display : WindowServer::displays()) {
            if (display.id != displayID) continue;
            return PixelSize{static_cast<std::int64_t>(display.frame.width),
                             static_cast<std::int64_t>(display.frame.height)};
        }
        return std::nullopt;
    }

    // The same probe as the recording self-test's, so both reports read alike.
    std::vector<RecordingReport::Track> tracks(const std::filesystem::path& file) override {
        return SelfTest::tracks(file);
    }

    double nowSeconds() override {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        return std::chrono::duration<double>(now).count();
    }

    void sleep(std::chrono::milliseconds duration) override {
        // A nested loop, so the ticker, the capture's events and the focus keeper go on.
        QEventLoop loop;
        QTimer::singleShot(duration, &loop, &QEventLoop::quit);
        loop.exec();
    }

private:
    FlowSelfTestHostSeams seams_;
};

// The flow model's own picker, as its screen uses it: the listing runs off the main thread and
// is published through the main queue, so a refresh waits for that publication, at most 5 s.
class ModelPicker final : public FlowSelfTestPicker {
public:
    explicit ModelPicker(std::shared_ptr<FlowSelfTestHost> host) : host_(std::move(host)) {}

    void refresh(FlowModel& model) override {
        if (!observing_) {
            observing_ = true;
            model.observe([published = published_](FlowModel::Change change) {
                if (change == FlowModel::Change::candidates) ++*published;
            });
        }
        const int before = *published_;
        model.refreshGames();
        const double deadline = host_->nowSeconds() + 5;
        // A list equal to the one before announces nothing: the deadline then ends the wait.
        while (*published_ == before && host_->nowSeconds() < deadline) host_->sleep(50ms);
    }
    std::vector<GameCandidate> candidates(const FlowModel& model) override {
        return model.candidates();
    }
    std::optional<GameCandidate> suggested(const FlowModel& model) override {
        return model.suggestedGame();
    }
    void choose(FlowModel& model, const GameCandidate& game) override { model.chooseGame(game); }

private:
    std::shared_ptr<FlowSelfTestHost> host_;
    std::shared_ptr<int> published_ = std::make_shared<int>(0);
    bool observing_ = false;
};

}  // namespace

FlowSelfTest::Parts FlowSelfTest::hostParts(FlowSelfTestHostSeams seams) {
    auto host = std::make_shared<HostFlowSelfTest>(std::move(seams));
    return Parts{host, std::make_shared<ModelPicker>(host)};
}

void FlowSelfTest::start(const FlowSelfTestOptions& options, FlowModel& model,
                         const std::function<void(FlowSelfTestReport)>& done) {
    FlowSelfTestHostSeams seams;
    seams.bundleId = hostkit::RunningBundle::identifier();
    seams.workspace = std::make_shared<HostWorkspace>();
    seams.postSetFrame = [](const flow_selftest_scenario::WindowMove& move) {
        if (move.fullScreen) {
            (void)TestGameControl::postFullScreen(*move.fullScreen != 0);
        } else {
            (void)TestGameControl::postSetFrame(move.x, move.y, move.w, move.h);
        }
    };
    seams.outputState = [] {
        const SystemAudio::OutputState state = SystemAudio::outputState();
        return FlowSelfTestHost::OutputState{state.volume, state.muted};
    };
    FlowSelfTestReport report = run(options, model, std::move(seams));
    done(std::move(report));
}

FlowSelfTestReport FlowSelfTest::run(const FlowSelfTestOptions& options, FlowModel& model,
                                     FlowSelfTestHostSeams seams) {
    return run(options, model, hostParts(std::move(seams)));
}

}  // namespace tolvane
