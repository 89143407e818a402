// The participant's journey through the real window (offscreen) while the test game runs on
// the desktop of scripts/rig.sh: the game picker lists the real windows, and the recording is
// a real one of the game's window, sound and the microphone. Sending and feedback answer as
// in the offscreen journey. Pictures go to <build>/screens/en/journey-desktop-NN-<screen>.png.
// Outside the rig (no $DISPLAY) it skips with that reason.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "TolvaneVarirodeMac/Effects/CaptureEffects.hpp"
#include "TolvaneVarirodeMac/Host/GameLister.hpp"
#include "TolvaneVarirodeMac/Host/HostWorkspace.hpp"
#include "tests/TolvaneVarirodeMac/WindowJourney.hpp"

extern char** environ;

namespace tolvane::window_test {
namespace {

// The test game as a child process, killed and reaped at the end.
class TestGame {
public:
    TestGame() {
        std::string program = TOLVANE_TESTGAME_BIN;
        char* argv[] = {program.data(), nullptr};
        started_ = ::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) == 0;
    }
    ~TestGame() {
        if (!started_) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    bool started() const { return started_; }
    std::int32_t pid() const { return pid_; }

private:
    pid_t pid_ = 0;
    bool started_ = false;
};

std::int64_t recordedMs(const FlowModel& model) {
    const auto& timeline = model.flow().timeline();
    return timeline ? timeline->recordedMs(model.clock().elapsedMs()) : 0;
}

TEST(WindowRecordingJourney, RecordsTheRunningTestGameFromTheAccessCodeToTheDoneScreen) {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        GTEST_SKIP() << "needs the desktop of scripts/rig.sh: no $DISPLAY";
    }
    test_support::offscreenApplication();
    useLanguage("en");
    TestGame game;
    ASSERT_TRUE(game.started());
    const std::string gameId(DevStandInPlatform::testGameBundleId);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (const auto& candidate : GameLister::running()) {
                if (candidate.processID == game.pid() && candidate.bundleId == gameId) return true;
            }
            return false;
        },
        deadlineMs))
        << "the test game's window never showed";

    WindowRig rig(nullptr, [](CompositionRoot::Host& host) {
        ComposedShellEffects::Parts parts;
        parts.capture = std::make_shared<CaptureEffects>();
        parts.send = host.effects;
        host.effects = std::make_shared<ComposedShellEffects>(parts);
        host.listGames = nullptr;
        host.workspace = std::make_shared<HostWorkspace>();
    });
    walkJourney(rig, "en", "journey-desktop", [&] {
        // Three seconds of the game in front; a pause (the game lost the focus) holds the
        // recorded time and ends the wait with the stage it shows.
        ASSERT_TRUE(QTest::qWaitFor([&] { return recordedMs(*rig.model) >= 3'000; }, deadlineMs))
            << "recorded " << recordedMs(*rig.model) << " ms, stage "
            << flow_stage::rawValue(rig.model->flow().stage());
    });
    if (HasFatalFailure()) return;

    // The chosen game was the running one, and the file holds its pictures and both sounds.
    const auto& report = rig.model->lastReport;
    ASSERT_TRUE(report.has_value());
    EXPECT_GT(report->videoFramesAppended, 0);
    EXPECT_GT(report->micBuffersAppended, 0);
    EXPECT_GT(report->fileBytes, 0);
    EXPECT_EQ(rig.effects->calls, std::vector<std::string>{"sendRecordings"});
    EXPECT_EQ(rig.model->stageLog(),
              (std::vector<Stage>{Stage::accessCode, Stage::briefing, Stage::chooseGame,
                                  Stage::ready, Stage::countdown, Stage::starting, Stage::recording,
                                  Stage::stopping, Stage::summary, Stage::sending, Stage::notes,
                                  Stage::questionnaire, Stage::done, Stage::accessCode}));
}

}  // namespace
}  // namespace tolvane::window_test
