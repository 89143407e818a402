#pragma once

#include <optional>

namespace tolvane {

// Whether this process runs in the active, unlocked session of the machine, so a rehearsal can
// drive the screens. The login manager (logind, asked over the system D-Bus) decides when it
// knows this process's session: on the console is its "Active" property, locked its
// "LockedHint". When it does not answer (no system bus, no logind, a process outside any login
// session, as under a CI display server), a reachable X display counts as on the console and
// unlocked; without one the state cannot be read.
struct ConsoleSession final {
    ConsoleSession() = delete;

    struct Reading {
        bool available = false;
        std::optional<bool> onConsole;
        std::optional<bool> screenLocked;
    };

    // Any thread; blocks for at most about 1 s (the D-Bus call's limit).
    static Reading read();
    static bool isUnlocked();
};

}  // namespace tolvane
