#pragma once

#include <memory>
#include <string>

namespace tolvane::hostkit {

// Keeps the display from blanking, dimming or powering down for as long as the object lives.
// It asks the desktop's screen saver on the session bus first ("org.freedesktop.ScreenSaver"
// Inhibit, with the application's name and the reason); where no such service answers, it
// suspends the X server's own screen saver for this client (MIT-SCREEN-SAVER Suspend, which
// also holds off the server's display power management). Both are tied to a connection that
// this object keeps open: the bus releases the cookie and the X server ends the suspension when
// the connection closes, so a process that crashes or is killed never leaves the display
// inhibited. Made and destroyed on one thread; each call waits at most 3 s for its answer, so
// the object belongs off the main thread.
class DisplaySleepInhibitor final {
public:
    enum class Means { none, screenSaverService, xServer };

    DisplaySleepInhibitor(const std::string& application, const std::string& reason);
    // Releases the inhibition: UnInhibit with the cookie, or the suspension lifted.
    ~DisplaySleepInhibitor();
    DisplaySleepInhibitor(const DisplaySleepInhibitor&) = delete;
    DisplaySleepInhibitor& operator=(const DisplaySleepInhibitor&) = delete;

    // How the display is held awake; none when neither the service nor the X server took it.
    Means means() const;

private:
    struct Held;
    std::unique_ptr<Held> held_;
};

}  // namespace tolvane::hostkit
