/*
 * Packs a request into a string-keyed map and broadcasts it as a session-bus signal. Both requests
 * go through post under one signal name, so a listener tells them apart by the keys in the map.
 */
#include "TolvaneVarirodeMac/Rehearsal/TestGameControl.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

namespace tolvane {

namespace {

bool post(const QVariantMap& info) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    QDBusMessage message = QDBusMessage::createSignal(
        QString::fromLatin1(TestGameControl::path), QString::fromLatin1(TestGameControl::interface),
        QString::fromLatin1(TestGameControl::member));
    message << info;
    // True means that the message was queued for sending, not that a game received it.
    return bus.send(message);
}

}  // namespace

bool TestGameControl::postSetFrame(double x, double y, double w, double h) {
    QVariantMap info;
    info.insert(QStringLiteral("x"), x);
    info.insert(QStringLiteral("y"), y);
    info.insert(QStringLiteral("w"), w);
    info.insert(QStringLiteral("h"), h);
    return post(info);
}

bool TestGameControl::postFullScreen(bool full) {
    QVariantMap info;
    info.insert(QStringLiteral("full"), full ? 1 : 0);
    return post(info);
}

}  // namespace tolvane
