#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TolvaneCore/Enrollment/EnrollmentView.hpp"
#include "TolvaneMacCore/Flow/DeliveryFacts.hpp"
#include "TolvaneMacCore/Flow/FlowStage.hpp"
#include "TolvaneMacCore/SelfTest/PlatformFlowReport.hpp"
#include "TolvaneMacCore/SelfTest/PlatformFlowSelfTestOptions.hpp"

namespace tolvane {

class FlowModel;

// The DEV build's rehearsal of a whole participant visit ("--flow-selftest-platform"): it drives
// the application's live flow model and its screens against a platform on the loopback
// interface, as a participant's controls would, takes a picture of every screen, probes the
// recording, reads the enrollment back at the end and judges the run. Everything runs on the
// main thread; every wait lets the main loop run on (Host::pause), so the model, its effects and
// the screens keep going while a step waits.
class PlatformFlowRun final {
public:
    struct AudioOutput {
        std::optional<float> volume;  // none when it cannot be read
        std::optional<bool> muted;
    };
    struct ContentSize {
        int width = 0;
        int height = 0;
    };
    struct App {
        std::int32_t pid = 0;
        std::string bundleId;
        std::string bundlePath;  // empty when it has none
    };
    struct RunningCopy {
        std::int32_t pid = 0;
        std::string bundleId;
    };

    // What the run needs of the machine: time, the main loop, the window, the applications and
    // the probe tool.
    class Host {
    public:
        virtual ~Host() = default;
        // Wall-clock seconds.
        virtual double now() = 0;
        // Lets the main loop run for `duration`; the caller resumes afterwards.
        virtual void pause(std::chrono::milliseconds duration) = 0;
        // The application was asked to quit while the run waited: every wait ends at once.
        virtual bool stopRequested() { return false; }
        virtual std::optional<std::string> bundleId() = 0;
        // The first of the bundle's preferred localisations; empty when none.
        virtual std::string preferredLocalisation() = 0;
        // None when the output's state cannot be read at all.
        virtual std::optional<AudioOutput> audioOutput() = 0;
        virtual bool consoleUnlocked() = 0;
        // The PNG of the flow window's content; none when there is no window or no picture.
        virtual std::optional<std::string> windowPng() = 0;
        virtual std::optional<ContentSize> contentSize() = 0;
        virtual void setContentSize(ContentSize size) = 0;
        virtual std::optional<std::int32_t> frontmostPid() = 0;
        // The live application of a process; none once it has ended.
        virtual std::optional<App> application(std::int32_t pid) = 0;
        virtual void activate(const App& app) = 0;
        // Runs the tool and returns what it wrote to standard output when it exited with 0
        // within its time limit; none otherwise (not started, failed, too slow).
        virtual std::optional<std::string> runTool(const std::string& executable,
                                                   const std::vector<std::string>& arguments) = 0;
        // The recorder's private Games folder, links resolved.
        virtual std::string gamesFolder() = 0;
    };

    // The real platform client's reads after the done stage.
    class Platform {
    public:
        virtual ~Platform() = default;
        // Reads the enrollment from the platform; throws on failure.
        virtual void refresh() = 0;
        // The recorder session's current view.
        virtual std::optional<EnrollmentView> view() = 0;
        virtual std::optional<DeliveryFacts> facts() = 0;
    };

    // The model's game delivery as the run looks at it.
    class Games {
    public:
        virtual ~Games() = default;
        virtual bool hasCopy() = 0;
        virtual std::optional<RunningCopy> runningCopy() = 0;
    };

    struct Seams {
        std::shared_ptr<Host> host;
        std::shared_ptr<Platform> platform;  // null: no real platform
        std::shared_ptr<Games> games;        // null: no game delivery
    };

    static constexpr const char* syntheticComment =
        "Synthetic test comment from the end-to-end run: nothing here is a real opinion.";

    // Over the machine and the model's own platform client and game delivery.
    PlatformFlowRun(PlatformFlowSelfTestOptions options, FlowModel& model);
    PlatformFlowRun(PlatformFlowSelfTestOptions options, FlowModel& model, Seams seams);
    ~PlatformFlowRun();
    PlatformFlowRun(const PlatformFlowRun&) = delete;
    PlatformFlowRun& operator=(const PlatformFlowRun&) = delete;

    // Guards, driving loop and closing checks; the sealed report. Never throws. Call once.
    PlatformFlowReport execute();

    // The DEV runner's entry: one run over the machine on `model`, its report handed to `done`
    // on the main thread.
    static void run(const PlatformFlowSelfTestOptions& options, FlowModel& model,
                    const std::function<void(PlatformFlowReport)>& done);

    // The report as pretty JSON with sorted keys and the code replaced by "<code>" wherever it
    // stands, written atomically; a failed write is ignored.
    static void write(const PlatformFlowReport& report, const std::filesystem::path& path,
                      const std::string& secret);

    // Over the platform client and the game delivery of `model`; null where it has none.
    static std::shared_ptr<Platform> platformOf(FlowModel& model);
    static std::shared_ptr<Games> gamesOf(FlowModel& model);

    // What the probe tool's standard output says: "ffprobe" with the streams in order (kind "?"
    // without a codec type, 0 s without a readable duration) and the container's duration, or
    // "ffprobe_failed" for no output or output that is not the expected JSON.
    struct ProbeReading {
        std::string outcome = "ffprobe_failed";
        std::vector<PlatformFlowReport::Track> tracks;
        double formatSeconds = 0;
    };
    static ProbeReading readProbe(const std::optional<std::string>& output);

    // The limits of the frame, exposed for the tests.
    static constexpr double overallLimitSeconds = 900;
    static double stuckLimitSeconds(FlowStage stage);

private:
    double elapsed();
    void fail(std::string sentence);
    // Polls `done` at once and every `poll` until it holds (true) or `seconds` have passed
    // (false).
    bool waitFor(double seconds, const std::function<bool()>& done,
                 std::chrono::milliseconds poll = std::chrono::milliseconds(20));
    void sleepSeconds(double seconds);

    void entered(FlowStage stage);
    void drive();
    void unexpected(FlowStage stage);
    void done();
    void finish();

    // One picture of the flow window, when the flow still shows `stage` after `settle` seconds
    // (and `still` holds); what cannot be taken is listed, never a failure.
    void shot(FlowStage stage, std::optional<std::string> suffix = std::nullopt,
              double settle = 0.25, bool optional = false, bool tall = false,
              const std::function<bool()>& still = {});
    void accessCode();
    void consent();
    void guide();
    bool playGuideForReal();
    void install();
    void ready();
    void recording();
    void keepGameInFront();
    void probeRecording();
    void notes();
    void questionnaire();

    std::string noticeCode() const;

    PlatformFlowSelfTestOptions options_;
    FlowModel& model_;
    Seams seams_;
    PlatformFlowReport report_;
    double started_ = 0;
    std::int64_t shotIndex_ = 0;
    std::optional<App> game_;
    std::string launchedBundlePath_;
    std::optional<std::filesystem::path> clipDirectory_;
    std::string clipName_;
    bool codeSubmitted_ = false;
    bool failed_ = false;
    std::int64_t handledVisit_ = -1;
    std::filesystem::path screens_;
    std::shared_ptr<bool> alive_;
    std::shared_ptr<bool> keeperCancel_;
};

}  // namespace tolvane
