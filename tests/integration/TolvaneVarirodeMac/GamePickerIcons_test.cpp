// The real game picker over the desktop of scripts/rig.sh: the test game's row carries the
// icon its windows give the desktop, drawn at 22 x 22. (A window without an icon of its own gets
// the window manager's: openbox writes its default one into the property, so the rig cannot
// show a row without an icon; the offscreen picker tests do.) Pictures go to
// <build>/screens/<language>/picker-desktop-icons.png.
// Outside the rig (no $DISPLAY) it skips with that reason.
#include <gtest/gtest.h>

#include <QListWidget>
#include <QTest>
#include <filesystem>
#include <locale>

#include "TolvaneVarirodeMac/Host/GameLister.hpp"
#include "TolvaneVarirodeMac/Screens/GamePickerScreenWidget.hpp"
#include "TolvaneVarirodeMac/Screens/Strings.hpp"
#include "tests/TolvaneVarirodeMac/AccessibleScreens.hpp"
#include "tests/TolvaneVarirodeMac/OffscreenApplication.hpp"
#include "tests/support/TestGameProcess.hpp"

namespace tolvane {
namespace {

// Generous: the game's window may take seconds to map on a loaded machine.
constexpr int deadlineMs = 60'000;

GamePickerScreen::Input listed() {
    GamePickerScreen::Input in;
    for (const auto& c : GameLister::running()) {
        in.candidates.push_back({c.processID, c.bundleId, c.name});
    }
    return in;
}

int rowOf(const GamePickerScreen::Input& in, std::int32_t pid) {
    for (std::size_t i = 0; i < in.candidates.size(); ++i) {
        if (in.candidates[i].processID == pid) return static_cast<int>(i);
    }
    return -1;
}

TEST(GamePickerIcons, TheTestGamesRowShowsTheIconOfItsWindow) {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        GTEST_SKIP() << "needs the desktop of scripts/rig.sh: no $DISPLAY";
    }
    test_support::offscreenApplication();
    test::TestGameProcess game({"--tone", "0", "--at", "60,60", "--size", "320x240"});
    for (const std::string language : {"en", "pt", "es"}) {
        SCOPED_TRACE(language);
        Strings::install(Strings::load(
            std::filesystem::path(TOLVANE_SOURCE_DIR) / "TolvaneVarirodeMac/Resources", language,
            std::locale::classic()));
        GamePickerScreen::Input in;
        GamePickerScreenWidget picker(
            {[](const FlowEvent&) {}, [] {}, [](const GamePickerScreen::Candidate&) {}});
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                in = listed();
                return rowOf(in, game.pid()) >= 0;
            },
            deadlineMs))
            << "the test game's window never showed";
        picker.render(in);
        const int row = rowOf(in, game.pid());
        const QIcon icon = picker.list()->item(row)->icon();
        ASSERT_FALSE(icon.isNull());
        // The 16, 32 and 48 pixel images: 22 is nearest 16, scaled up; the red square of the
        // top left corner and the yellow bar down the middle survive the scaling.
        const QImage shown = icon.pixmap(22, 22).toImage();
        EXPECT_EQ(shown.size(), QSize(22, 22));
        EXPECT_EQ(shown.pixelColor(4, 4), QColor(Qt::red));
        EXPECT_EQ(shown.pixelColor(11, 16), QColor(Qt::yellow));

        picker.resize(picker.sizeHint().expandedTo(picker.minimumSize()));
        picker.show();
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
        const auto dir = std::filesystem::path(TOLVANE_SCREENS_DIR) / language;
        std::filesystem::create_directories(dir);
        const auto file = dir / "picker-desktop-icons.png";
        EXPECT_TRUE(picker.grab().save(QString::fromStdString(file.string()))) << file;
        test_support::expectAccessible(picker, language + "/picker-desktop-icons");
    }
}

}  // namespace
}  // namespace tolvane
