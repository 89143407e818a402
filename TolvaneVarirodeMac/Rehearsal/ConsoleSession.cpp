#include "TolvaneVarirodeMac/Rehearsal/ConsoleSession.hpp"

#include "HostKit/Capture/DisplayAccess.hpp"
#include "TolvaneMacCore/PlatformFlowScenario.hpp"

// Qt last: its keywords would otherwise rename identifiers in our headers.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>

namespace tolvane {

namespace {

constexpr int callTimeoutMs = 1000;

// One boolean property of a logind session object; absent when it cannot be read.
std::optional<bool> sessionFlag(QDBusConnection& bus, const QString& path, const char* name) {
    QDBusInterface properties(QStringLiteral("org.freedesktop.login1"), path,
                              QStringLiteral("org.freedesktop.DBus.Properties"), bus);
    properties.setTimeout(callTimeoutMs);
    const QDBusReply<QDBusVariant> reply =
        properties.call(QStringLiteral("Get"), QStringLiteral("org.freedesktop.login1.Session"),
                        QString::fromLatin1(name));
    if (!reply.isValid()) return std::nullopt;
    const QVariant value = reply.value().variant();
    if (value.metaType().id() != QMetaType::Bool) return std::nullopt;
    return value.toBool();
}

std::optional<ConsoleSession::Reading> fromLogind() {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) return std::nullopt;
    QDBusInterface manager(QStringLiteral("org.freedesktop.login1"),
                           QStringLiteral("/org/freedesktop/login1"),
                           QStringLiteral("org.freedesktop.login1.Manager"), bus);
    manager.setTimeout(callTimeoutMs);
    const QDBusReply<QDBusObjectPath> session =
        manager.call(QStringLiteral("GetSessionByPID"),
                     static_cast<quint32>(QCoreApplication::applicationPid()));
    if (!session.isValid()) return std::nullopt;
    ConsoleSession::Reading reading;
    reading.available = true;
    reading.onConsole = sessionFlag(bus, session.value().path(), "Active");
    reading.screenLocked = sessionFlag(bus, session.value().path(), "LockedHint");
    return reading;
}

}  // namespace

ConsoleSession::Reading ConsoleSession::read() {
    if (const auto reading = fromLogind()) return *reading;
    Reading reading;
    if (hostkit::displayAnswers()) {
        reading.available = true;
        reading.onConsole = true;
    }
    return reading;
}

bool ConsoleSession::isUnlocked() {
    const Reading reading = read();
    return ConsoleSessionPolicy::isUnlocked(reading.available, reading.onConsole,
                                            reading.screenLocked);
}

}  // namespace tolvane
