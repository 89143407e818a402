#pragma once

#include <sys/types.h>

#include <string>

#include "tests/support/Sandbox.hpp"

namespace tolvane::test {

// A system bus of the test's own: a dbus-daemon with a system-bus-like configuration written
// into the sandbox, listening on a socket there and allowing every user, name and message.
// Point $DBUS_SYSTEM_BUS_ADDRESS at `address()` for the code under test (sd-bus and the fake
// services honour it). Stopped by its process id with this object.
class PrivateSystemBus final {
public:
    explicit PrivateSystemBus(const Sandbox& sandbox);
    ~PrivateSystemBus();
    PrivateSystemBus(const PrivateSystemBus&) = delete;
    PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

    bool running() const { return pid_ > 0; }
    const std::string& address() const { return address_; }

private:
    std::string address_;
    pid_t pid_ = -1;
};

}  // namespace tolvane::test
