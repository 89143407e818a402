// The console-session probe where the login manager answers: a private system bus (its own
// dbus-daemon) on which this test executable, started by the bus on the first call, plays
// org.freedesktop.login1. Its answer to GetSessionByPID is read from a file on every call, so one
// probe process sees an active unlocked session, a locked one, an inactive one, one without the
// LockedHint property and none at all.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "TolvaneVarirodeMac/Rehearsal/ConsoleSession.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/PrivateSystemBus.hpp"
#include "tests/support/Sandbox.hpp"

// Qt last: its keywords would otherwise rename identifiers in our headers.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QSocketNotifier>

namespace tolvane {
namespace {

namespace fs = std::filesystem;

const QString loginService = QStringLiteral("org.freedesktop.login1");
const QString managerPath = QStringLiteral("/org/freedesktop/login1");
const QString sessionPrefix = QStringLiteral("/org/freedesktop/login1/session/");

// The fake login manager: one object tree below /org/freedesktop/login1. The file names the
// session that GetSessionByPID gives the probing process ("active", "locked", "inactive",
// "nolockedhint"); any other content, or another process id, is the manager's
// NoSessionForPID error.
class FakeLogin final : public QDBusVirtualObject {
public:
    FakeLogin(std::string stateFile, quint32 prober)
        : stateFile_(std::move(stateFile)), prober_(prober) {}

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& bus) override {
        if (message.path() == managerPath && message.member() == QLatin1String("GetSessionByPID")) {
            const auto arguments = message.arguments();
            const std::string state = readState();
            const bool known = state == "active" || state == "locked" || state == "inactive" ||
                               state == "nolockedhint";
            if (arguments.size() != 1 || arguments[0].toUInt() != prober_ || !known) {
                bus.send(message.createErrorReply(
                    QStringLiteral("org.freedesktop.login1.NoSessionForPID"),
                    QStringLiteral("PID does not belong to any known session")));
                return true;
            }
            bus.send(message.createReply(QVariant::fromValue(
                QDBusObjectPath(sessionPrefix + QString::fromStdString(state)))));
            return true;
        }
        if (message.path().startsWith(sessionPrefix) &&
            message.interface() == QLatin1String("org.freedesktop.DBus.Properties") &&
            message.member() == QLatin1String("Get")) {
            const QString session = message.path().mid(sessionPrefix.size());
            const QString name = message.arguments().value(1).toString();
            std::optional<bool> value;
            if (name == QLatin1String("Active")) value = session != QLatin1String("inactive");
            if (name == QLatin1String("LockedHint") && session != QLatin1String("nolockedhint")) {
                value = session == QLatin1String("locked");
            }
            if (!value) {
                bus.send(message.createErrorReply(
                    QStringLiteral("org.freedesktop.DBus.Error.UnknownProperty"), name));
                return true;
            }
            bus.send(message.createReply(QVariant::fromValue(QDBusVariant(*value))));
            return true;
        }
        return false;
    }

private:
    std::string readState() const {
        std::ifstream in(stateFile_);
        std::string state;
        std::getline(in, state);
        return state;
    }

    std::string stateFile_;
    quint32 prober_;
};

// Started by the private bus when the probe first names the login manager:
// <state file> <probing process id>; the bus that started it gives its address in
// $DBUS_STARTER_ADDRESS.
int fakeLoginMain(const std::vector<std::string>& arguments) {
    const char* address = std::getenv("DBUS_STARTER_ADDRESS");
    if (arguments.size() != 2 || address == nullptr) return 2;
    static int argc = 1;
    static char name[] = "fake-login1";
    static char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    QDBusConnection bus =
        QDBusConnection::connectToBus(QString::fromUtf8(address), QStringLiteral("fake"));
    if (!bus.isConnected()) return 3;
    const auto prober = static_cast<pid_t>(std::stoul(arguments[1]));
    // Gone with the test process, however that ends: its process descriptor turns readable.
    const int proberFd = static_cast<int>(::syscall(SYS_pidfd_open, prober, 0));
    if (proberFd < 0) return 6;
    QSocketNotifier proberGone(proberFd, QSocketNotifier::Read);
    QObject::connect(&proberGone, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    FakeLogin login(arguments[0], static_cast<quint32>(prober));
    if (!bus.registerVirtualObject(managerPath, &login, QDBusConnection::SubPath)) return 4;
    if (!bus.registerService(loginService)) return 5;
    return app.exec();
}
const test::ChildEntry fakeLogin("fake-login1", fakeLoginMain);

std::string shown(std::optional<bool> flag) { return flag ? (*flag ? "true" : "false") : "-"; }

TEST(ConsoleSession, TheLoginManagerDecidesForThisProcessSession) {
    const test::Sandbox sandbox;
    const fs::path state = sandbox / "session-state";
    // The bus starts the fake login manager when the probe first names it; the fake ends with
    // this process.
    const std::map<std::string, std::string> activatable{
        {loginService.toStdString(), fs::read_symlink("/proc/self/exe").string() +
                                         " --tolvane-child=fake-login1 " + state.string() + " " +
                                         std::to_string(::getpid())}};
    const test::PrivateSystemBus bus(activatable);
    ASSERT_TRUE(bus.running()) << "dbus-daemon did not start";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    static int argc = 1;
    static char name[] = "ConsoleSessionLogind_test";
    static char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);

    // Started here, with the bus's own limit of 25 s, so the probe's 1 s calls find it running.
    QDBusConnection system = QDBusConnection::systemBus();
    ASSERT_TRUE(system.isConnected());
    const QDBusReply<void> started = system.interface()->startService(loginService);
    ASSERT_TRUE(started.isValid()) << started.error().message().toStdString();

    struct Case {
        const char* state;
        bool available;
        std::optional<bool> onConsole;
        std::optional<bool> screenLocked;
        bool unlocked;
    };
    // Without a session of its own the X display decides, as where logind is missing.
    const bool display = std::getenv("DISPLAY") != nullptr;
    const Case cases[] = {
        {"active", true, true, false, true},
        {"locked", true, true, true, false},
        {"inactive", true, false, false, false},
        // An older logind without the property: nothing says the screen is locked.
        {"nolockedhint", true, true, std::nullopt, true},
        {"none", display, display ? std::optional<bool>(true) : std::nullopt, std::nullopt,
         display},
    };
    for (const Case& row : cases) {
        sandbox.write("session-state", std::string(row.state) + "\n");
        const ConsoleSession::Reading reading = ConsoleSession::read();
        EXPECT_EQ(reading.available, row.available) << row.state;
        EXPECT_EQ(shown(reading.onConsole), shown(row.onConsole)) << row.state;
        EXPECT_EQ(shown(reading.screenLocked), shown(row.screenLocked)) << row.state;
        EXPECT_EQ(ConsoleSession::isUnlocked(), row.unlocked) << row.state;
    }
}

}  // namespace
}  // namespace tolvane
