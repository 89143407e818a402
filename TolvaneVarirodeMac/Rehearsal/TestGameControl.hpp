#pragma once

namespace tolvane {

// The DEV rehearsals' set-frame request to the sibling test game: the session-bus signal
// com.tolvane.testgame.setframe (path /com/tolvane/testgame) with one dictionary argument,
// heard by every running test game. Sending does not wait for anyone to hear it.
struct TestGameControl final {
    TestGameControl() = delete;

    static constexpr const char* path = "/com/tolvane/testgame";
    static constexpr const char* interface = "com.tolvane.testgame";
    static constexpr const char* member = "setframe";

    // "x", "y", "w", "h": the main window's client area in root pixels. False without a
    // session bus.
    static bool postSetFrame(double x, double y, double w, double h);
    // "full": 1 enters full screen, 0 leaves it. False without a session bus.
    static bool postFullScreen(bool full);
};

}  // namespace tolvane
