/*
 * Sends a message to the session bus's notification server as a Notify call. Each send first
 * checks that a server is running or can be started, then passes along the id of the previous
 * notification so that the server replaces it. The reply arrives later and its handler stores the
 * id it carries, ready for the next send.
 */
#include "ui/DesktopNotifications.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>

#include "common/AppIdentity.h"

namespace quillet {

namespace {

const QString kPath = QStringLiteral("/org/freedesktop/Notifications");

} // namespace

DesktopNotifications::DesktopNotifications(QObject* parent)
    : QObject(parent) {}

bool DesktopNotifications::serverAvailable() const {
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || bus.interface() == nullptr) {
        return false;
    }
    // An error reply reads as false here, so a failed query falls through to the list of startable
    // services.
    if (bus.interface()->isServiceRegistered(kService).value()) {
        return true;
    }
    // Most servers are started by the bus on the first call.
    const QDBusReply<QStringList> activatable = bus.interface()->call(QStringLiteral("ListActivatableNames"));
    return activatable.isValid() && activatable.value().contains(kService);
}

bool DesktopNotifications::notify(const QString& body) {
    if (!serverAvailable()) {
        return false;
    }
    // The service's bus name doubles as its interface name, so kService is passed twice.
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("Notify"));
    const QString application = QString::fromLatin1(kApplicationName);
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QString::fromLatin1(kBundleIdentifier));
    // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout (the server's own)
    call << application << m_lastId << QString::fromLatin1(kBundleIdentifier) << application << body
         << QStringList() << hints << int(-1);
    // The watcher is a child of this object, which is also the connection's context: destroying it
    // before the reply arrives drops the handler, so `this` cannot dangle.
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
        const QDBusPendingReply<uint32_t> reply = *finished;
        if (reply.isValid()) {
            m_lastId = reply.value();
        }
        finished->deleteLater();
    });
    // True means only that the call was sent; an error reply leaves m_lastId as it was.
    return true;
}

} // namespace quillet
