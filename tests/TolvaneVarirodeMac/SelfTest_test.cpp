// The recording self-test's guards, its schedule of pauses on the wall clock, the automatic
// stop that cuts the schedule short, the track probe's reading and the report's exit status.
// The recording, the launcher, the clock and the sleeps are fakes; the real run is an
// integration test.
#include "TolvaneVarirodeMac/Rehearsal/SelfTest.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "TolvaneCore/Json/JSONValue.hpp"
#include "TolvaneMacPlatform/Game/GameError.hpp"
#include "TolvaneMacPlatform/Game/GameLaunching.hpp"
#include "tests/TolvaneVarirodeMac/OffscreenApplication.hpp"
#include "tests/support/Sandbox.hpp"

// Qt last: its keywords would otherwise rename identifiers in our headers.
#include <QTimer>

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Drives the self-test runner through injected parts whose clock moves only when the runner
// sleeps, so a scheduled run needs no real waiting. A run passes the guards, launches the game,
// waits for its window, then starts, pauses, resumes and stops the recording. The harness owns the
// clock and the call script; the fake recording writes into that script, and the tests compare it
// with exact times. The track parser and the exit status are checked on their own, and the last
// test uses the real entry point under a Qt event loop.
const std::string devId = "com.tolvane.varirode.macos.dev";

class FakeLauncher final : public GameLaunching {
public:
    std::vector<std::filesystem::path> opened;
    std::vector<std::int32_t> terminated;
    std::optional<GameError> failure;

    std::vector<RunningGameInfo> runningApplications(const std::string&) override { return {}; }
    RunningGameInfo open(const std::filesystem::path& at) override {
        // Recorded before the failure is thrown, so a refused launch still leaves its path here;
        // an empty `opened` means that no launch was tried.
        opened.push_back(at);
        if (failure) throw *failure;
        RunningGameInfo info;
        info.pid = 4242;
        return info;
    }
    void terminate(std::int32_t pid) override { terminated.push_back(pid); }
    // Leaves no trace, so a forced end would not satisfy the tests that look for 4242 in
    // `terminated`.
    void forceTerminate(std::int32_t) override {}
};

// Writes every call with the fake clock's second at which it came.
struct Script {
    std::vector<std::string> calls;
    std::optional<std::string> startFailure;
    std::function<void(StopReason)> autoStop;
};

class FakeRecording final : public SelfTestRecording {
public:
    // Keeps only a reference to the script, which must outlive the recording; the harness owns it,
    // so the calls stay readable afterwards.
    FakeRecording(Script& script, std::function<double()> seconds)
        : script_(script), seconds_(std::move(seconds)) {}
    void start() override {
        script_.calls.push_back("start");
        if (script_.startFailure) throw std::runtime_error(*script_.startFailure);
    }
    void pause(std::int64_t ns) override { note("pause", ns); }
    void resume(std::int64_t ns) override { note("resume", ns); }
    RecordingReport stop(std::int64_t ns) override {
        note("stop", ns);
        RecordingReport report;
        report.stopReason = "app_exited";
        // A track the run has to replace: left in the final report, it would fail the comparison
        // with the probe's two tracks.
        report.tracks = {{"stale", 1.0}};
        return report;
    }

private:
    void note(const char* what, std::int64_t ns) {
        // The host time is read at the call: the fake host clock follows the fake wall clock.
        script_.calls.push_back(std::string(what) + "@" + std::to_string(seconds_()) + "/" +
                                std::to_string(ns / 1'000'000));
    }
    Script& script_;
    std::function<double()> seconds_;
};

// Parts whose clock moves only when the runner sleeps.
struct Harness {
    // The lambdas capture this harness, so it must stay where it was built: the parts of a copy
    // would still read and move the first one's clock.
    Harness() {
        parts.outputState = [this] { return output; };
        parts.bundleId = devId;
        parts.bundlePath = std::filesystem::path("/apps/Tolvane Varirode DEV.app");
        parts.launcher = launcher;
        parts.makeRecording = [this](const std::filesystem::path& movie, std::int32_t pid,
                                     std::function<void(StopReason)> autoStop) {
            movies.push_back(movie);
            pids.push_back(pid);
            script.autoStop = std::move(autoStop);
            return std::make_unique<FakeRecording>(script, [this] { return seconds(); });
        };
        parts.hostNowNs = [this] { return (now - Clock::time_point()).count(); };
        parts.now = [this] { return now; };
        sleeper->onSleep = [this](std::chrono::milliseconds d) {
            sleeps.push_back(d);
            // Time moves before the hook runs, so a hook that asks for seconds() sees the moment
            // at which the sleep ends.
            now += d;
            if (onSleep) onSleep();
        };
        parts.sleeper = sleeper;
        parts.tracks = [](const std::filesystem::path&) {
            return std::vector<RecordingReport::Track>{{"video", 6.0}, {"audio", 6.0}};
        };
    }
    double seconds() const {
        return std::chrono::duration<double>(now - Clock::time_point()).count();
    }

    // Appends the extra arguments to the fixed ones and unwraps the result unchecked, so a row may
    // hold only arguments that parse. Bad timing such as --seconds 0 must get through here,
    // because the run is what refuses it.
    SelfTestOptions options(std::vector<std::string> extra) const {
        std::vector<std::string> args = {"app",      "--record-selftest",
                                         "--output", sandbox.path().string() + "/out/movie.mp4",
                                         "--report", sandbox.path().string() + "/report.json"};
        args.insert(args.end(), extra.begin(), extra.end());
        return *SelfTestOptions::parse(args);
    }

    test::Sandbox sandbox;
    // Muted at half volume, which passes the sound guard, so a test that changes nothing here gets
    // as far as the launch.
    SystemAudio::OutputState output{0.5f, true};
    std::shared_ptr<FakeLauncher> launcher = std::make_shared<FakeLauncher>();
    std::shared_ptr<FakeSleeper> sleeper = std::make_shared<FakeSleeper>();
    Clock::time_point now{};
    std::vector<std::chrono::milliseconds> sleeps;
    std::function<void()> onSleep;
    Script script;
    std::vector<std::filesystem::path> movies;
    std::vector<std::int32_t> pids;
    SelfTest::Parts parts;
};

// Rows that break two rules fix the order of the guards: volume 0.3 with 0 seconds must report the
// sound, and -1 seconds with another game must report the timing. Of the pause rows, one runs from
// 4 to 6 in a 5-second recording, and the other from 2 to 5 although the next pause begins at 4.
TEST(SelfTest, GuardsRefuseInOrderAndLaunchNothing) {
    struct Row {
        const char* name;
        SystemAudio::OutputState output;
        std::vector<std::string> extra;
        std::optional<std::string> bundleId;
        std::string expected;
    };
    const std::string silent(SelfTest::notSilent);
    const std::string timing(SelfTest::inconsistent);
    const std::string dev(SelfTest::notTheTestGame);
    const std::vector<Row> rows = {
        {"audible", {0.5f, false}, {}, devId, silent},
        {"unreadable output", {std::nullopt, std::nullopt}, {}, devId, silent},
        {"volume unreadable, not muted", {std::nullopt, false}, {}, devId, silent},
        {"audio before timing", {0.3f, false}, {"--seconds", "0"}, devId, silent},
        {"no time", {0.0f, false}, {"--seconds", "0"}, devId, timing},
        {"pause past the end",
         {0.0f, false},
         {"--seconds", "5", "--pause-at", "4", "--pause-for", "2"},
         devId,
         timing},
        {"overlapping pauses",
         {0.0f, false},
         {"--pause-at", "2", "--pause-for", "3", "--pause-at", "4"},
         devId,
         timing},
        {"timing before the game",
         {0.0f, false},
         {"--seconds", "-1", "--game", "/x/Other.app"},
         devId,
         timing},
        {"another game", {0.0f, false}, {"--game", "/apps/Other Game.app"}, devId, dev},
        {"the game elsewhere",
         {0.0f, false},
         {"--game", "/elsewhere/Tolvane Test Game.app"},
         devId,
         dev},
        {"release build", {0.0f, true}, {}, "com.tolvane.varirode.macos", dev},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h;
        h.output = row.output;
        h.parts.bundleId = row.bundleId;
        const RecordingReport report = SelfTest::run(h.options(row.extra), h.parts);
        EXPECT_EQ(report.errors, std::vector<std::string>{row.expected});
        EXPECT_TRUE(h.launcher->opened.empty());
        EXPECT_TRUE(h.script.calls.empty());
    }

    // Muted at any volume, or a volume of 0, is silent; the game named by a path with dot
    // segments is still the sibling.
    for (const SystemAudio::OutputState output :
         {SystemAudio::OutputState{0.8f, true}, SystemAudio::OutputState{0.0f, std::nullopt}}) {
        Harness h;
        h.output = output;
        const auto report = SelfTest::run(
            h.options({"--seconds", "1", "--game", "/apps/x/../Tolvane Test Game.app"}), h.parts);
        EXPECT_TRUE(report.errors.empty());
        // The opened path has lost its dot segments: /apps/x/.. folds to /apps, the folder of the
        // harness's bundle path.
        EXPECT_EQ(h.launcher->opened,
                  std::vector<std::filesystem::path>{"/apps/Tolvane Test Game.app"});
    }
}

TEST(SelfTest, LaunchAndStartFailures) {
    {
        Harness h;
        h.launcher->failure =
            GameError(GameErrorCode::launchFailed, "the game could not be opened");
        const auto report = SelfTest::run(h.options({}), h.parts);
        EXPECT_EQ(report.errors, std::vector<std::string>{
                                     "cannot launch the test game: the game could not be opened"});
        EXPECT_TRUE(h.script.calls.empty());
    }
    {
        Harness h;
        h.script.startFailure = "no window of the game appeared";
        const auto report = SelfTest::run(h.options({}), h.parts);
        EXPECT_EQ(report.errors,
                  std::vector<std::string>{"start failed: no window of the game appeared"});
        EXPECT_EQ(h.script.calls, std::vector<std::string>{"start"});  // nothing stopped
        // The launch had already worked, so the game must be closed even though nothing was
        // recorded.
        EXPECT_EQ(h.launcher->terminated, std::vector<std::int32_t>{4242});
        EXPECT_TRUE(report.tracks.empty());
    }
}

// With the start at 2 s, the pause at 1 for 2 falls at 3 and ends at 5. The one at 4 has no
// --pause-for and resumes in the same instant, at 6. The length of 6 puts the stop at 8.
TEST(SelfTest, PausesFollowTheWallClockFromTheStart) {
    Harness h;
    const auto report = SelfTest::run(
        h.options({"--seconds", "6", "--pause-at", "1", "--pause-for", "2", "--pause-at", "4"}),
        h.parts);
    EXPECT_TRUE(report.errors.empty());
    // 2 s for the window after the launch, then the schedule counted from the start.
    EXPECT_EQ(h.script.calls,
              (std::vector<std::string>{"start", "pause@3.000000/3000", "resume@5.000000/5000",
                                        "pause@6.000000/6000", "resume@6.000000/6000",
                                        "stop@8.000000/8000"}));
    // The wait for the window is one whole sleep; the later ones last at most 200 ms, which bounds
    // how late an automatic stop is noticed.
    EXPECT_EQ(h.sleeps.front(), 2000ms);
    for (std::size_t i = 1; i < h.sleeps.size(); ++i) EXPECT_LE(h.sleeps[i], 200ms);
    EXPECT_EQ(h.pids, std::vector<std::int32_t>{4242});
    EXPECT_EQ(h.movies.front(), h.sandbox.path() / "out" / "movie.mp4");
    EXPECT_TRUE(std::filesystem::is_directory(h.sandbox.path() / "out"));
    // The session's report, with the file's tracks in place of its own.
    EXPECT_EQ(report.stopReason, "app_exited");
    EXPECT_EQ(report.tracks, (std::vector<RecordingReport::Track>{{"video", 6.0}, {"audio", 6.0}}));
    EXPECT_EQ(h.launcher->terminated, std::vector<std::int32_t>{4242});
}

TEST(SelfTest, AnAutomaticStopEndsEveryWaitAtOnce) {
    Harness h;
    // The game quits 1.5 s into the recording (3.5 s on the fake clock); a second stop reason
    // from another watch follows.
    h.onSleep = [&h] {
        if (h.script.autoStop && h.seconds() >= 3.5) {
            h.script.autoStop(StopReason::appExited);
            h.script.autoStop(StopReason::streamError);
        }
    };
    SelfTest::run(h.options({"--seconds", "20", "--pause-at", "1", "--pause-for", "4", "--pause-at",
                             "10", "--pause-for", "1"}),
                  h.parts);
    // The first pause sleeps from 3.0 to 3.2, 3.4 and 3.6, and the hook first fires at the end of
    // that third step, hence 3.6 and not 3.5. The second pause, due at 12, is not skipped: its
    // pause and resume still come as a pair, without waiting, before the stop.
    EXPECT_EQ(h.script.calls,
              (std::vector<std::string>{"start", "pause@3.000000/3000", "resume@3.600000/3600",
                                        "pause@3.600000/3600", "resume@3.600000/3600",
                                        "stop@3.600000/3600"}));

    StopFlag flag;
    EXPECT_FALSE(flag.isSet());
    flag.set(StopReason::maxSize);
    // The first reason wins; a later one does not overwrite it.
    flag.set(StopReason::storageLow);
    EXPECT_EQ(flag.value(), StopReason::maxSize);
}

TEST(SelfTest, TracksAsTheProbeReportsThem) {
    // Durations come as text. One that gives no finite number counts as 0.0 while its track stays
    // in the list: N/A, a missing field, and 1e400, which is beyond a double's range of about
    // 1.8e308.
    const std::string probe = R"({"programs": [], "streams": [
        {"index": 0, "codec_type": "video", "duration": "12.033333"},
        {"index": 1, "codec_type": "audio", "duration": "N/A"},
        {"index": 2, "codec_type": "audio"},
        {"index": 3, "codec_type": "data", "duration": "1e400"}]})";
    EXPECT_EQ(SelfTest::parseTracks(probe),
              (std::vector<RecordingReport::Track>{
                  {"video", 12.033333}, {"audio", 0.0}, {"audio", 0.0}, {"data", 0.0}}));
    EXPECT_TRUE(SelfTest::parseTracks("").empty());
    EXPECT_TRUE(SelfTest::parseTracks(R"({"streams": 3})").empty());
    // No ffprobe there: no tracks, at once.
    EXPECT_TRUE(SelfTest::tracks("/nonexistent.mp4", "/nonexistent/ffprobe", 2000ms).empty());
}

TEST(SelfTest, ExitStatusFollowsTheErrorsAndTheReportFile) {
    test::Sandbox sandbox;
    RecordingReport passed;
    passed.tracks = {{"video", 2.0}};
    const auto file = sandbox.path() / "report.json";
    EXPECT_EQ(SelfTest::finish(passed, file), 0);
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(RecordingReport::decode(JSONValue::parse(text)), passed);
    // Pretty-printed with sorted keys.
    EXPECT_NE(text.find("{\n  \"captureHeight\": 0,\n  \"captureWidth\": 0,"), std::string::npos)
        << text;

    RecordingReport failed;
    failed.errors = {"inconsistent timing options"};
    // The same path took the passing report above, so the errors alone turn the status to 1.
    EXPECT_EQ(SelfTest::finish(failed, file), 1);
    // A passing report that cannot be written does not pass.
    EXPECT_EQ(SelfTest::finish(passed, sandbox.path() / "missing" / "report.json"), 1);
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

TEST(SelfTest, TheTableEntryHandsTheReportBackOnTheMainThread) {
    test_support::offscreenApplication();
    // A test executable lies in no bundle: whatever the sound output says, the run refuses at
    // once, off the main thread, and the report comes back through the event loop.
    std::optional<RecordingReport> report;
    // A default id stands for no thread, so the comparison below fails unless the callback ran.
    std::thread::id thread;
    SelfTestOptions options;
    options.length = SelfTestOptions::Seconds(1.0);
    startRecordSelfTest(options, [&](RecordingReport r) {
        report = std::move(r);
        thread = std::this_thread::get_id();
        QCoreApplication::quit();
    });
    // Ends the loop after 30 s if the callback does not come, so that the assertion on the report
    // fails instead of the test hanging.
    QTimer::singleShot(30'000, [] { QCoreApplication::quit(); });
    QCoreApplication::exec();
    ASSERT_TRUE(report);
    EXPECT_EQ(thread, std::this_thread::get_id());
    ASSERT_EQ(report->errors.size(), 1u);
    const std::string error = report->errors.front();
    // The machine decides which one: sound is checked first, so an audible output gives notSilent,
    // while a silent one lets the run reach the game guard.
    EXPECT_TRUE(error == SelfTest::notSilent || error == SelfTest::notTheTestGame) << error;
}

}  // namespace
}  // namespace tolvane
