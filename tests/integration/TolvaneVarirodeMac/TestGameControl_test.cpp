// The test game under scripts/rig.sh (Xvfb, openbox, a session bus): with "--wander" its window
// moves by itself until the first set-frame request, then takes each requested frame and full
// screen as the recorder's rehearsals ask for them over D-Bus. Outside the rig the case skips.
#include "TolvaneVarirodeMac/Rehearsal/TestGameControl.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include "HostKit/Capture/ShareableContent.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/TestGameProcess.hpp"

// Qt last: its keywords would otherwise rename identifiers in our headers.
#include <QCoreApplication>

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using hostkit::PixelRect;

QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "TestGameControl_test";
    static char* argv[] = {name, nullptr};
    static auto* app = new QCoreApplication(argc, argv);
    return *app;
}

// A copy of the test game, asked to quit (SIGTERM) at the end.
class Game {
public:
    explicit Game(std::vector<std::string> options) : process_(std::move(options), SIGTERM) {}
    // The game's largest on-screen window.
    std::optional<PixelRect> frame() const {
        std::optional<PixelRect> best;
        for (const auto& window : hostkit::shareableWindows(true)) {
            if (window.processID != process_.pid()) continue;
            if (!best || std::uint64_t{window.frame.width} * window.frame.height >
                             std::uint64_t{best->width} * best->height) {
                best = window.frame;
            }
        }
        return best;
    }

private:
    test::TestGameProcess process_;
};

using test::eventually;

bool near(const std::optional<PixelRect>& frame, PixelRect want) {
    if (!frame) return false;
    const auto close = [](double a, double b) { return std::abs(a - b) < 1.5; };
    return close(frame->x, want.x) && close(frame->y, want.y) && close(frame->width, want.width) &&
           close(frame->height, want.height);
}

TEST(TestGameControl, WandersUntilToldThenFollowsFramesAndFullScreen) {
    if (std::getenv("DISPLAY") == nullptr || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
        GTEST_SKIP() << "needs an X display and a session bus (run under scripts/rig.sh)";
    }
    application();
    Game game({"--wander", "--at", "100,100", "--size", "640x480", "--tone", "0"});
    ASSERT_TRUE(eventually([&] { return game.frame().has_value(); }));
    const PixelRect start = *game.frame();
    // One wander step a second: the window moves without being asked.
    EXPECT_TRUE(eventually([&] { return game.frame() != start; }, 5s));

    const PixelRect asked{260, 140, 800, 500};
    // The game may still be joining the bus: the request is repeated until it has taken.
    ASSERT_TRUE(eventually([&] {
        TestGameControl::postSetFrame(asked.x, asked.y, asked.width, asked.height);
        return eventually([&] { return near(game.frame(), asked); }, 500ms);
    }));
    // No wandering once told: the frame stays for longer than two wander steps.
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(near(game.frame(), asked));

    const auto displays = hostkit::shareableDisplays();
    ASSERT_TRUE(displays && !displays->empty());
    const PixelRect screen = displays->front().frame;
    ASSERT_TRUE(TestGameControl::postFullScreen(true));
    EXPECT_TRUE(eventually([&] { return near(game.frame(), screen); }));
    ASSERT_TRUE(TestGameControl::postFullScreen(false));
    EXPECT_TRUE(eventually([&] { return near(game.frame(), asked); }));

    const PixelRect tiny{500, 300, 40, 40};
    ASSERT_TRUE(TestGameControl::postSetFrame(tiny.x, tiny.y, tiny.width, tiny.height));
    EXPECT_TRUE(eventually([&] { return near(game.frame(), tiny); }));
}

}  // namespace
}  // namespace tolvane
