// A recording whose X display dies: on a private Xvfb (with openbox) of its
// own, the test game is recorded, then the X server is killed. The stream
// reports its loss, the recording stops by itself (the game loses its window
// and quits with the display, so the reason is the game's exit, or a stream
// error if the loss arrives first) and the file on disk stays readable.
// Without Xvfb, openbox or a sound server (scripts/rig.sh) the case skips.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HostKit/Media/MovieReader.hpp"
#include "TolvaneMacCapture/CaptureSources.hpp"
#include "TolvaneMacCapture/MacRecordingSession.hpp"
#include "tests/support/Sandbox.hpp"

extern char** environ;

namespace tolvane {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

pid_t spawn(std::vector<std::string> args, int output = -1) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (output >= 0) ::posix_spawn_file_actions_adddup2(&actions, output, 3);
    pid_t pid = 0;
    const int failed = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : 0;
}

void reap(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = 0;
}

class DisplayLoss : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system("command -v Xvfb >/dev/null && command -v openbox >/dev/null") != 0) {
            GTEST_SKIP() << "needs Xvfb and openbox";
        }
        if (std::system("pactl info >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "needs the sound server of scripts/rig.sh";
        // Xvfb names the display it picked on descriptor 3.
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        xvfb_ = spawn(
            {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x720x24", "-nolisten", "tcp"}, fds[1]);
        ::close(fds[1]);
        std::string number;
        char c = 0;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        ASSERT_FALSE(number.empty()) << "Xvfb did not start";
        // Everything of this process and the programs below use this display
        // alone; the first X use of the process comes after this.
        ::setenv("DISPLAY", (":" + number).c_str(), 1);
        openbox_ = spawn({"openbox"});
        ASSERT_TRUE(eventually([] {
            return std::system(
                       "xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'") ==
                   0;
        }));
    }
    void TearDown() override {
        reap(game_);
        reap(openbox_);
        reap(xvfb_);
    }

    test::Sandbox sandbox_;
    pid_t xvfb_ = 0;
    pid_t openbox_ = 0;
    pid_t game_ = 0;
};

TEST_F(DisplayLoss, AnXServerThatDiesStopsTheRecordingAndLeavesAReadableFile) {
    game_ = spawn({TOLVANE_TESTGAME_BIN, "--at", "100,100", "--size", "320x240", "--tone", "0"});
    ASSERT_TRUE(eventually([&] { return !WindowServer::windows(game_).empty(); }));

    std::mutex mutex;
    std::condition_variable changed;
    bool firstFrame = false;
    std::vector<StopReason> stops;
    auto session = MacRecordingSession::create(sandbox_ / "recording.mp4", game_,
                                               "com.tolvane.varirode.macos.testgame", std::nullopt,
                                               std::nullopt);
    session->onFirstFrame = [&](std::int64_t) {
        std::lock_guard lock(mutex);
        firstFrame = true;
        changed.notify_all();
    };
    session->onAutoStop = [&](StopReason reason) {
        std::lock_guard lock(mutex);
        stops.push_back(reason);
        changed.notify_all();
    };
    session->start();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return firstFrame; }));
    }
    // Two seconds of frames, so a fragment is on disk, then the display goes.
    std::this_thread::sleep_for(2s);
    reap(xvfb_);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return !stops.empty(); }))
            << "no automatic stop";
        EXPECT_TRUE(stops.front() == StopReason::appExited ||
                    stops.front() == StopReason::streamError)
            << stop_reason::rawValue(stops.front());
    }
    const RecordingReport report = session->stop(MacRecordingWriter::hostNowNs());
    bool lossReported = false;
    for (const std::string& error : report.errors)
        lossReported = lossReported || error.starts_with("stream stopped: ");
    EXPECT_TRUE(lossReported);
    EXPECT_TRUE(report.fileErrors.empty());
    const std::optional<MovieInfo> movie = MovieReader::read(session->url());
    ASSERT_TRUE(movie);
    EXPECT_EQ(movie->videoTrackCount(), 1);
    EXPECT_EQ(movie->audioTrackCount(), 2);
    EXPECT_GT(report.videoFramesAppended, 0);
}

}  // namespace
}  // namespace tolvane
