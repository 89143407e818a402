#pragma once

#include <QByteArray>
#include <optional>

class QWidget;

namespace tolvane {

// Pictures of the window that shows the participant screens, for the DEV rehearsals. Main
// thread only.
struct WindowSnapshot final {
    WindowSnapshot() = delete;

    // Of the application's top-level widgets, in Qt's order, the visible ordinary windows
    // (dialogs, tool windows, pop-ups and other transient windows never count) with the
    // largest frame area; of equal areas the first. Null when there is none.
    static QWidget* flowWindow();
    // The window's content drawn by itself (not read back from the screen), at its device
    // pixel ratio, on an opaque background of the window's own grey (0.118 for a dark
    // palette, 0.925 for a light one), as PNG bytes. Absent without a flow window, for a
    // content of 1 pixel or less on either side, or when encoding fails.
    static std::optional<QByteArray> png();
    // The same of one given window.
    static std::optional<QByteArray> png(QWidget* window);
};

}  // namespace tolvane
