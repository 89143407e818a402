// A window's on-screen pixels under scripts/rig.sh: the test game's corner markers come back
// where it draws them, and a window that does not exist gives nothing. Outside the rig (no
// $DISPLAY) the case skips.
#include "HostKit/Capture/WindowPicture.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "HostKit/Capture/ShareableContent.hpp"

extern char** environ;

namespace tolvane::hostkit {
namespace {

using namespace std::chrono_literals;

TEST(WindowPicture, ReadsTheTestGamesCornerMarkers) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display (scripts/rig.sh)";
    const char* argv[] = {
        TOLVANE_TESTGAME_BIN, "--at", "200,150", "--size", "320x240", "--tone", "0", nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, TOLVANE_TESTGAME_BIN, nullptr, nullptr, const_cast<char**>(argv),
                            environ),
              0);
    std::optional<WindowPicture> picture;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!picture && std::chrono::steady_clock::now() < deadline) {
        for (const auto& window : shareableWindows(true)) {
            if (window.processID != pid) continue;
            auto read = captureWindow(window.windowID);
            // The first frames may not be drawn yet: wait for the red marker.
            if (read && read->width == 320 && read->height == 240 && read->bgrx[2] == 0xff &&
                read->bgrx[1] == 0 && read->bgrx[0] == 0) {
                picture = std::move(read);
            }
        }
        if (!picture) std::this_thread::sleep_for(50ms);
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(picture);
    const auto at = [&](std::uint32_t x, std::uint32_t y) {
        const std::size_t i = (static_cast<std::size_t>(y) * picture->width + x) * 4;
        return std::array<int, 3>{picture->bgrx[i + 2], picture->bgrx[i + 1], picture->bgrx[i]};
    };
    EXPECT_EQ(at(5, 5), (std::array<int, 3>{0xff, 0, 0}));            // red, top left
    EXPECT_EQ(at(314, 5), (std::array<int, 3>{0, 0xff, 0}));          // green, top right
    EXPECT_EQ(at(5, 234), (std::array<int, 3>{0, 0, 0xff}));          // blue, bottom left
    EXPECT_EQ(at(314, 234), (std::array<int, 3>{0xff, 0xff, 0xff}));  // white, bottom right

    EXPECT_FALSE(captureWindow(0x7fffffff));
}

}  // namespace
}  // namespace tolvane::hostkit
