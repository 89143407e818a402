#include "TolvaneMacPlatform/Game/LaunchServicesLauncher.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "HostKit/Workspace/Processes.hpp"
#include "TolvaneMacPlatform/Game/GameError.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/Sandbox.hpp"

extern char** environ;

namespace {

// The game under test is a copy of this very test program placed in a
// throw-away bundle. Started with this variable set it never reaches the
// tests: it idles until a signal ends it, optionally surviving SIGTERM; once it has survived
// one it names its thread "term-survived", so a test sees the request arrive.
constexpr const char* childVariable = "TOLVANE_LAUNCHER_TEST_CHILD";
constexpr const char* survivedName = "term-survived";

void survive(int) {}

const int childHook = [] {
    const char* role = std::getenv(childVariable);
    if (role == nullptr) return 0;
    const bool stubborn = std::strcmp(role, "ignore-term") == 0;
    if (stubborn) ::signal(SIGTERM, survive);
    while (true) {
        ::pause();
        if (stubborn) ::prctl(PR_SET_NAME, survivedName);
    }
}();

}  // namespace

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::eventually;

class LaunchServicesLauncherTest : public ::testing::Test {
protected:
    // A bundle "<name>.app" whose executable is a copy of this test program.
    fs::path makeBundle(const std::string& name, const std::string& identifier) {
        const fs::path bundle = sandbox_ / (name + ".app");
        fs::create_directories(bundle / "Contents" / "MacOS");
        fs::copy_file("/proc/self/exe", bundle / "Contents" / "MacOS" / name);
        fs::permissions(bundle / "Contents" / "MacOS" / name, fs::perms::owner_all);
        sandbox_.write(name + ".app/Contents/Info.plist",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<plist version=\"1.0\"><dict>"
                       "<key>CFBundleIdentifier</key><string>" +
                           identifier +
                           "</string>"
                           "<key>CFBundleExecutable</key><string>" +
                           name +
                           "</string>"
                           "</dict></plist>\n");
        return bundle;
    }

    RunningGameInfo start(const fs::path& bundle, const char* role) {
        ::setenv(childVariable, role, 1);
        RunningGameInfo info = launcher_.open(bundle);
        ::unsetenv(childVariable);
        started_.push_back(info.pid);
        return info;
    }

    bool listed(const std::string& identifier, std::int32_t pid) {
        for (const RunningGameInfo& info : launcher_.runningApplications(identifier)) {
            if (info.pid == pid) return true;
        }
        return false;
    }

    void TearDown() override {
        for (std::int32_t pid : started_) launcher_.forceTerminate(pid);
        for (std::int32_t pid : started_) {
            EXPECT_TRUE(eventually([&] { return !LaunchServicesLauncher::info(pid).has_value(); }));
        }
    }

    test::Sandbox sandbox_;
    LaunchServicesLauncher launcher_;
    std::vector<std::int32_t> started_;
};

TEST_F(LaunchServicesLauncherTest, StartsFindsAndQuitsABundle) {
    const fs::path bundle = makeBundle("Tiny Game", "com.example.tiny");
    // We block SIGTERM here; the game must still get an empty signal mask.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &term, &previous);
    // A descriptor without close-on-exec must not reach the game. It sits at a high number the
    // game's own start-up (its sanitizer runtime opens files too) never reaches, so finding it
    // in the child can only mean it was inherited.
    const int opened = ::open("/dev/null", O_RDONLY);
    const int leaked = ::fcntl(opened, F_DUPFD, 900);
    ::close(opened);
    ASSERT_GE(leaked, 900);

    const auto before = std::chrono::system_clock::now();
    const RunningGameInfo first = start(bundle, "plain");
    const RunningGameInfo second = start(bundle, "plain");
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    EXPECT_NE(first.pid, second.pid) << "a new instance every time";
    EXPECT_EQ(first.bundleId, "com.example.tiny");
    EXPECT_EQ(first.bundleURL, bundle);
    EXPECT_EQ(first.executableURL, bundle / "Contents" / "MacOS" / "Tiny Game");
    ASSERT_TRUE(first.launchDate.has_value());
    EXPECT_LT(std::chrono::abs(*first.launchDate - before), 10s);

    ASSERT_TRUE(eventually([&] {
        return listed("com.example.tiny", first.pid) && listed("com.example.tiny", second.pid);
    }));
    EXPECT_TRUE(launcher_.runningApplications("com.example.other").empty());
    const std::optional<RunningGameInfo> found = LaunchServicesLauncher::info(first.pid);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->bundleId, "com.example.tiny");
    EXPECT_EQ(fs::canonical(*found->executableURL), fs::canonical(*first.executableURL));

    EXPECT_FALSE(
        fs::exists("/proc/" + std::to_string(first.pid) + "/fd/" + std::to_string(leaked)));
    ::close(leaked);
    std::ifstream status("/proc/" + std::to_string(first.pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(status)), std::istreambuf_iterator<char>());
    // Field 6 is the session id: the game leads its own session.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string state, ppid, pgrp, session;
    fields >> state >> ppid >> pgrp >> session;
    EXPECT_EQ(session, std::to_string(first.pid));

    launcher_.terminate(first.pid);
    EXPECT_TRUE(eventually([&] { return !listed("com.example.tiny", first.pid); }));
    EXPECT_TRUE(listed("com.example.tiny", second.pid)) << "only the one asked quits";
}

// Another user's copy of the same game on this machine (started here as "nobody") is not one of
// the participant's running applications: it is not listed, so it neither blocks a launch nor
// shows in the game picker, while the participant's own copy is.
TEST_F(LaunchServicesLauncherTest, AnotherUsersCopyIsNotListed) {
    if (::geteuid() != 0) GTEST_SKIP() << "starting a process as another user needs root";
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs setpriv (util-linux)";
    const fs::path bundle = makeBundle("Shared Game", "com.example.shared");
    const fs::path executable = bundle / "Contents" / "MacOS" / "Shared Game";
    // The other user may enter the sandbox and run the copy, nothing more.
    for (fs::path folder = sandbox_.path(); folder != folder.root_path();
         folder = folder.parent_path()) {
        if ((fs::status(folder).permissions() & fs::perms::others_exec) == fs::perms::none) {
            fs::permissions(folder, fs::perms::others_exec, fs::perm_options::add);
        }
    }
    fs::permissions(executable, fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);

    const std::string nobody = "65534";
    std::vector<std::string> arguments{"/usr/bin/setpriv", "--reuid=" + nobody, "--regid=" + nobody,
                                       "--clear-groups", executable.string()};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    ::setenv(childVariable, "plain", 1);
    pid_t other = 0;
    const int spawned = ::posix_spawn(&other, argv[0], nullptr, nullptr, argv.data(), environ);
    ::unsetenv(childVariable);
    ASSERT_EQ(spawned, 0) << std::strerror(spawned);
    const auto reap = [other] {
        ::kill(other, SIGKILL);
        int status = 0;
        ::waitpid(other, &status, 0);
    };
    const bool running = eventually([&] {
        const auto target = hostkit::processExecutable(other);
        return target && fs::path(*target) == fs::canonical(executable) &&
               hostkit::processOwner(other) == std::optional<std::uint32_t>(65534);
    });
    if (!running) reap();
    ASSERT_TRUE(running) << "the other user's copy did not start";

    const RunningGameInfo own = start(bundle, "plain");
    EXPECT_TRUE(eventually([&] { return listed("com.example.shared", own.pid); }));
    EXPECT_FALSE(listed("com.example.shared", other)) << "another user's copy is listed";
    for (const hostkit::RunningApplication& app : hostkit::runningApplications()) {
        EXPECT_NE(app.pid, other);
    }
    reap();
}

TEST_F(LaunchServicesLauncherTest, ForcesAGameThatIgnoresTheRequestToQuit) {
    const fs::path bundle = makeBundle("Stubborn", "com.example.stubborn");
    const RunningGameInfo game = start(bundle, "ignore-term");
    ASSERT_TRUE(eventually([&] { return listed("com.example.stubborn", game.pid); }));
    // Let the child reach its handler set-up before asking.
    ASSERT_TRUE(eventually([&] {
        std::ifstream in("/proc/" + std::to_string(game.pid) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("SigCgt:", 0) == 0)
                return (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGTERM - 1))) != 0;
        }
        return false;
    }));

    launcher_.terminate(game.pid);
    // The request arrived and the game lives on: asking is not forcing.
    ASSERT_TRUE(eventually([&] {
        std::ifstream in("/proc/" + std::to_string(game.pid) + "/comm");
        std::string name;
        std::getline(in, name);
        return name == survivedName;
    })) << "the request to quit never arrived";
    EXPECT_TRUE(listed("com.example.stubborn", game.pid));
    launcher_.forceTerminate(game.pid);
    EXPECT_TRUE(eventually([&] { return !listed("com.example.stubborn", game.pid); }));
    // Asking again once it is gone does nothing.
    EXPECT_NO_THROW(launcher_.forceTerminate(game.pid));
    EXPECT_NO_THROW(launcher_.terminate(game.pid));
    // 0 and negative pids name process groups (ours among them): never signalled.
    launcher_.terminate(0);
    launcher_.forceTerminate(-1);
}

TEST_F(LaunchServicesLauncherTest, AGameThatMayNotRunIsBlocked) {
    // No execute bit at all: exec refuses it to root as well.
    const fs::path bundle = makeBundle("Locked", "com.example.locked");
    fs::permissions(bundle / "Contents" / "MacOS" / "Locked",
                    fs::perms::owner_read | fs::perms::owner_write);
    try {
        launcher_.open(bundle);
        ADD_FAILURE() << "opened";
    } catch (const GameError& e) {
        EXPECT_EQ(e.code, GameErrorCode::launchBlocked);
        EXPECT_EQ(e.reason, "the system did not allow the game to open");
    }
}

TEST_F(LaunchServicesLauncherTest, ClassifiesFailedOpenings) {
    EXPECT_EQ(LaunchServicesLauncher::classify(EACCES),
              GameError(GameErrorCode::launchBlocked, "the system did not allow the game to open"));
    EXPECT_EQ(LaunchServicesLauncher::classify(ENOENT),
              GameError(GameErrorCode::launchFailed, "the game could not be opened"));

    const fs::path missing = sandbox_ / "Missing.app";
    fs::create_directories(missing / "Contents");
    for (const std::string& plist :
         {std::string("not a plist"),
          std::string("<plist><dict><key>CFBundleExecutable</key><string>../../bin/sh</string></"
                      "dict></plist>"),
          std::string(
              "<plist><dict><key>CFBundleExecutable</key><string>Nope</string></dict></plist>")}) {
        SCOPED_TRACE(plist);
        sandbox_.write("Missing.app/Contents/Info.plist", plist);
        try {
            launcher_.open(missing);
            ADD_FAILURE() << "opened";
        } catch (const GameError& e) {
            EXPECT_EQ(e.code, GameErrorCode::launchFailed);
        }
    }
}

}  // namespace
}  // namespace tolvane
