#pragma once

#include <sys/types.h>

#include <map>
#include <string>

#include "tests/support/Sandbox.hpp"

namespace tolvane::test {

// A system bus of the test's own: a dbus-daemon with a system-bus-like configuration, listening
// on a socket in a short folder of its own below /tmp (a socket's path must fit in 108 bytes,
// whatever $TMPDIR is) and allowing every user, name and message. Point
// $DBUS_SYSTEM_BUS_ADDRESS at `address()` for the code under test (sd-bus, QtDBus and the fake
// services honour it). Stopped by its process id with this object.
class PrivateSystemBus final {
public:
    // `activatable`: services the bus starts when a message first names them, each a bus name
    // and the command line that starts it.
    explicit PrivateSystemBus(const std::map<std::string, std::string>& activatable = {});
    ~PrivateSystemBus();
    PrivateSystemBus(const PrivateSystemBus&) = delete;
    PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

    bool running() const { return pid_ > 0; }
    const std::string& address() const { return address_; }

private:
    const Sandbox folder_{Sandbox::ForSockets{}};
    std::string address_;
    pid_t pid_ = -1;
};

}  // namespace tolvane::test
