// The microphone and the game's sound across a restart of the sound server,
// and a microphone start without any server. Each case runs its own
// PulseAudio daemon on a socket of its own, so the shared one of the rig is
// never touched; without the pulseaudio program the cases skip.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "HostKit/Audio/AudioCapture.hpp"
#include "TolvaneMacCapture/AVMicSource.hpp"
#include "TolvaneMacCapture/MacRecordingSession.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/Sandbox.hpp"

// Runs the microphone capture and the test game's sound capture against a PulseAudio daemon that
// each case starts and kills itself. The fixture starts the server first and then sets
// PULSE_SERVER, so captures opened in a case and a game spawned later reach that daemon through
// the environment. One case kills and restarts the server under two live captures and watches
// their chunk counters grow again; the other stops it before a microphone is opened and expects a
// typed error.
extern char** environ;

namespace tolvane {
namespace {

using namespace std::chrono_literals;

using test::eventually;

// Starts a program found through PATH and returns its pid, or 0 on failure, which reap() treats as
// nothing to kill. The strings are taken by value because argv needs writable pointers into them.
pid_t spawn(std::vector<std::string> args, const std::vector<std::string>& extraEnv,
            bool quiet = false) {
    // The extra entries come before the inherited ones, so a lookup that takes the first match, as
    // glibc's getenv does, sees the override.
    std::vector<std::string> env = extraEnv;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (quiet) {
        ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = 0;
    const int failed = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : 0;
}

void reap(pid_t& pid) {
    // Zero must not reach kill(), where it means the caller's whole process group. Resetting the
    // pid below makes a second call harmless.
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = 0;
}

// A private sound server: a 48 kHz null sink and a 440 Hz sine source.
class SoundServer {
public:
    explicit SoundServer(const test::Sandbox& sandbox)
        : runtime_(sandbox / "pulse"), socket_(runtime_ / "native") {
        std::filesystem::create_directories(runtime_);
        ::chmod(runtime_.c_str(), 0700);
    }
    ~SoundServer() { stop(); }

    std::string address() const { return "unix:" + socket_.string(); }

    bool start() {
        // SIGKILL gives the daemon no chance to remove its socket. A leftover file would satisfy
        // the wait below before the new daemon listens.
        std::filesystem::remove(socket_);
        pid_ =
            spawn({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "-n",
                   "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket_.string(),
                   "--load=module-null-sink sink_name=game_out rate=48000",
                   "--load=module-sine-source source_name=mic rate=48000 frequency=440"},
                  // Off the session bus: the rig's own daemon holds the bus name.
                  {"XDG_RUNTIME_DIR=" + runtime_.string(), "HOME=" + runtime_.string(),
                   "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"},
                  true);
        return pid_ > 0 && eventually([&] { return std::filesystem::exists(socket_); });
    }
    void stop() { reap(pid_); }

private:
    std::filesystem::path runtime_;
    std::filesystem::path socket_;
    pid_t pid_ = 0;
};

class AudioRestart : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system("command -v pulseaudio >/dev/null") != 0)
            GTEST_SKIP() << "needs the pulseaudio program";
        ASSERT_TRUE(server_.start());
        // Every sound client of this process, and the game started below,
        // talk to the private server only.
        ::setenv("PULSE_SERVER", server_.address().c_str(), 1);
    }
    void TearDown() override { reap(game_); }

    // Declared before the server, so the directory exists when the server is built and outlives
    // the daemon using it.
    test::Sandbox sockets_{test::Sandbox::ForSockets{}};
    SoundServer server_{sockets_};
    pid_t game_ = 0;
};

TEST_F(AudioRestart, MicrophoneAndGameSoundComeBackAfterTheServerRestarts) {
    std::atomic<int> micChunks{0};
    std::atomic<int> gameChunks{0};
    std::atomic<std::int64_t> lastMicNs{0};
    hostkit::MicrophoneCapture mic;
    mic.start([&](hostkit::AudioChunk chunk) {
        lastMicNs = chunk.ptsNs;
        ++micChunks;
    });
    // No extra environment is needed: the game inherits PULSE_SERVER from SetUp().
    game_ = spawn({TOLVANE_TESTGAME_BIN, "--no-window", "--tone", "1000"}, {});
    ASSERT_GT(game_, 0);
    hostkit::ApplicationAudioCapture game({game_}, [&](hostkit::AudioChunk) { ++gameChunks; });
    game.start();
    ASSERT_TRUE(eventually([&] { return micChunks > 0 && gameChunks > 0; }));

    server_.stop();
    // Waiting for the old stream to detach proves the capture noticed the loss, so the later count
    // of 1 means a new attachment.
    ASSERT_TRUE(eventually([&] { return game.attachedStreams() == 0; }));
    ASSERT_TRUE(server_.start());
    // The baselines are taken once the new server is up. With 40 chunks counted so far, the wait
    // passes at 51, so a single late chunk is not enough.
    const int micBefore = micChunks;
    const int gameBefore = gameChunks;
    EXPECT_TRUE(eventually([&] { return micChunks > micBefore + 10; }))
        << "the microphone did not come back";
    EXPECT_TRUE(eventually([&] { return gameChunks > gameBefore + 10; }))
        << "the game's sound did not come back";
    // Exactly one stream: the game must not be attached twice after reconnecting.
    EXPECT_EQ(game.attachedStreams(), 1);
    mic.stop();
    game.stop();
}

TEST_F(AudioRestart, WithoutAServerTheMicrophoneIsMissing) {
    server_.stop();
    AVMicSource source;
    try {
        source.start([](const SampleBuffer&, std::int64_t) {});
        ADD_FAILURE() << "a microphone started without a sound server";
    } catch (MacRecordingSession::SessionError error) {
        EXPECT_EQ(error, MacRecordingSession::SessionError::noMicrophone);
    }
    // Stopping after a failed start must be harmless too.
    source.stop();
}

}  // namespace
}  // namespace tolvane
