#pragma once

#include <memory>
#include <string>

namespace tolvane::hostkit {

// Keeps the machine from going to sleep on idle for as long as the object lives; a sleep the
// user asks for (the menu, the lid, the power key) still happens. Two holds, each best effort:
// - the login manager's inhibitor on the system bus ("org.freedesktop.login1" Manager.Inhibit,
//   what "idle", mode "block"), which hands back a descriptor that is the hold: this object
//   keeps it, and closing it releases the hold;
// - where the session has one, the desktop power manager's inhibition on the session bus
//   ("org.freedesktop.PowerManagement.Inhibit" Inhibit, a cookie that UnInhibit releases on the
//   connection that took it, which this object keeps open).
// Both end with the process (the descriptor and the connection close with it), so a process
// that crashes or is killed never leaves the machine held. A hold that cannot be taken is
// given up with at most one line of log; nothing throws. Made and destroyed on one thread; each
// call waits at most 3 s for its answer, so the object belongs off the main thread.
class IdleSleepInhibitor final {
public:
    struct Holds {
        bool loginManager = false;  // the system's login manager blocks idle sleep
        bool powerManager = false;  // the desktop's power manager holds off its idle action
    };

    // `application` is the name the system shows beside `reason` as who holds the machine.
    IdleSleepInhibitor(const std::string& application, const std::string& reason);
    // Releases both: UnInhibit with the cookie, and the login manager's descriptor closed.
    ~IdleSleepInhibitor();
    IdleSleepInhibitor(const IdleSleepInhibitor&) = delete;
    IdleSleepInhibitor& operator=(const IdleSleepInhibitor&) = delete;

    Holds holds() const;

private:
    struct Held;
    std::unique_ptr<Held> held_;
};

}  // namespace tolvane::hostkit
