#pragma once

#include <cstdint>
#include <optional>

namespace tolvane::hostkit {

// What logind (org.freedesktop.login1 on the system bus, through sd-bus) tells about the
// login session a process belongs to. The system bus is the one $DBUS_SYSTEM_BUS_ADDRESS
// names, else the standard socket.
struct LoginSession final {
    std::optional<bool> active;      // the session's "Active": it has the seat's console
    std::optional<bool> lockedHint;  // the session's "LockedHint": its screen is locked

    // None when there is no system bus, no logind, or logind knows no session of the process;
    // each call waits at most one second for its answer. A property that cannot be read stays
    // unset.
    static std::optional<LoginSession> ofProcess(std::int32_t pid);
    static std::optional<LoginSession> ofThisProcess();

    friend bool operator==(const LoginSession&, const LoginSession&) = default;
};

}  // namespace tolvane::hostkit
