/*
 * Checks that a wrapper built on a child widget reports the visibility and minimised state of the
 * top-level widget around it, and that its observer hears of changes until the returned stop
 * function is called.
 */
#include "TolvaneVarirodeMac/Qt/QtGuidePlayerWindow.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>

namespace tolvane {
namespace {

QApplication& application() {
    // A platform already chosen in the environment wins. This must run before QApplication is
    // constructed, which reads it.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "QtGuidePlayerWindow_test";
    static char* argv[] = {name, nullptr};
    // QApplication keeps references to argc and argv, so they are static, and the object is never
    // deleted.
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

TEST(QtGuidePlayerWindow, FollowsTheTopLevelWindowOfTheVideo) {
    application();
    QWidget top;
    top.resize(320, 240);
    auto* video = new QWidget(&top);
    QtGuidePlayerWindow window(video);
    int changes = 0;
    auto stop = window.observe([&] { ++changes; });

    EXPECT_FALSE(window.occlusionVisible());  // never shown
    top.show();
    QCoreApplication::processEvents();
    EXPECT_TRUE(window.occlusionVisible());
    EXPECT_FALSE(window.miniaturized());
    EXPECT_GT(changes, 0);

    top.showMinimized();
    QCoreApplication::processEvents();
    EXPECT_TRUE(window.miniaturized());

    top.showNormal();
    top.hide();
    QCoreApplication::processEvents();
    EXPECT_FALSE(window.occlusionVisible());

    stop();
    const int before = changes;
    top.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(changes, before);
}

}  // namespace
}  // namespace tolvane
