#include "TolvaneVarirodeMac/Qt/QtGuidePlayback.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <filesystem>
#include <memory>
#include <string>

#include "TolvaneMacPlatform/Game/GuideMacPlayer.hpp"
#include "TolvaneVarirodeMac/Qt/QtMainQueue.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

// One application object for the process, as Qt requires; never destroyed, so no test tears
// down Qt's global state while another still uses it. Without a platform named, offscreen.
QApplication& application() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "QtGuidePlayback_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

struct Outcomes {
    int ended = 0, failed = 0, tampered = 0, paneLeft = 0;
    int total() const { return ended + failed + tampered; }
};

// Plays `file` with the real media player until an outcome arrives or a generous deadline
// passes, then drains the events already queued (no waiting) to see that nothing follows.
Outcomes view(const std::filesystem::path& file, std::int64_t contractSeconds) {
    QApplication& app = application();
    QtMainQueue queue;
    GuideMacPlayer player(
        GuideMacPlayer::Parts{std::make_unique<QtGuidePlayback>(), &queue, {}, {}});
    player.windowVisibleOverride = [] { return true; };
    Outcomes seen;
    player.onEnded = [&] {
        ++seen.ended;
        app.quit();
    };
    player.onFailed = [&] {
        ++seen.failed;
        app.quit();
    };
    player.onTampered = [&] {
        ++seen.tampered;
        app.quit();
    };
    player.onPaneLeft = [&] { ++seen.paneLeft; };
    std::string lines;
    player.trace = [&](const std::string& line) { lines += line + "\n"; };

    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &app, [&app] { app.quit(); });
    deadline.start(60'000);
    player.start(file, contractSeconds);
    app.exec();
    QCoreApplication::processEvents();
    player.stop();
    QCoreApplication::processEvents();
    if (seen.total() != 1) ADD_FAILURE() << "trace:\n" << lines;
    return seen;
}

TEST(QtGuidePlayback, ThreeSecondVideoPlaysToOneEnd) {
    const Outcomes seen = view(TOLVANE_GUIDE_VIDEO, 3);
    EXPECT_EQ(seen.ended, 1);
    EXPECT_EQ(seen.total(), 1);
    EXPECT_EQ(seen.paneLeft, 0);
}

TEST(QtGuidePlayback, AFileThatIsNoVideoFails) {
    test::Sandbox sandbox;
    const auto file = sandbox.write("onboarding-guide.mp4", std::string(4096, 'x'));
    const Outcomes seen = view(file, 3);
    EXPECT_EQ(seen.failed, 1);
    EXPECT_EQ(seen.total(), 1);
}

TEST(QtGuidePlayback, ADurationOtherThanTheDeclaredOneFails) {
    const Outcomes seen = view(TOLVANE_GUIDE_VIDEO, 60);
    EXPECT_EQ(seen.failed, 1);
    EXPECT_EQ(seen.total(), 1);
}

}  // namespace
}  // namespace tolvane
