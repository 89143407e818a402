/*
 * Checks that a session lookup gives an empty optional when the system bus is out of reach or the
 * process ID is not positive.
 */
#include "HostKit/Session/LoginSession.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/Sandbox.hpp"

namespace tolvane::hostkit {
namespace {

TEST(LoginSession, NoSystemBusOrNoProcessGivesNoReading) {
    test::Sandbox sandbox;
    const char* before = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Copied because setenv may invalidate the pointer getenv returned.
    const std::string saved = before ? before : "";
    const std::string nowhere = "unix:path=" + (sandbox / "no-bus").string();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", nowhere.c_str(), 1);
    EXPECT_EQ(LoginSession::ofThisProcess(), std::nullopt);
    // An unset variable must be unset again, as an empty one would still count as set.
    if (before) {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
    } else {
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    EXPECT_EQ(LoginSession::ofProcess(0), std::nullopt);
    EXPECT_EQ(LoginSession::ofProcess(-1), std::nullopt);
}

}  // namespace
}  // namespace tolvane::hostkit
