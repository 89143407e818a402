// The console-session probe where the login manager does not answer (no system bus here): the
// X display decides. Outside the rig (no $DISPLAY) the case skips.
#include "TolvaneVarirodeMac/Rehearsal/ConsoleSession.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

// Qt last: its keywords would otherwise rename identifiers in our headers.
#include <QCoreApplication>

namespace tolvane {
namespace {

TEST(ConsoleSession, WithoutTheLoginManagerTheDisplayDecides) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr) GTEST_SKIP() << "needs an X display (run under scripts/rig.sh)";
    const std::string saved = display;
    // No system bus at all, whatever this machine has.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket", 1);
    static int argc = 1;
    static char name[] = "ConsoleSession_test";
    static char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);

    const ConsoleSession::Reading reading = ConsoleSession::read();
    EXPECT_TRUE(reading.available);
    EXPECT_EQ(reading.onConsole, true);
    EXPECT_EQ(reading.screenLocked, std::nullopt);
    EXPECT_TRUE(ConsoleSession::isUnlocked());

    // A display that does not answer: the state cannot be read, so it is not unlocked.
    ::setenv("DISPLAY", ":4093", 1);
    const ConsoleSession::Reading none = ConsoleSession::read();
    ::setenv("DISPLAY", saved.c_str(), 1);
    EXPECT_FALSE(none.available);
    EXPECT_EQ(none.onConsole, std::nullopt);
}

}  // namespace
}  // namespace tolvane
