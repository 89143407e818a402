#pragma once

#include <QApplication>

namespace tolvane::test_support {

// The one QApplication of a widget test, made on first use; offscreen unless the
// environment names another platform.
inline QApplication& offscreenApplication() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "ScreenWidgets_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

}  // namespace tolvane::test_support
