#include "SingleInstance.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>

#include "common/AppIdentity.h"

namespace quillet {

namespace {

const QString kObjectPath = QStringLiteral("/org/quillet/Quillet");

} // namespace

SingleInstance::Claim SingleInstance::claim() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()) {
        return Claim::noBus;
    }
    const QString name = QString::fromLatin1(kBundleIdentifier);
    // The object first, so that whoever sees the name can already call it.
    bus.registerObject(kObjectPath, this, QDBusConnection::ExportScriptableSlots);
    // Not queued and not replaceable: the bus hands the name to one process only, so two starts at
    // the same moment cannot both win.
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = bus.interface()->registerService(
        name, QDBusConnectionInterface::DontQueueService, QDBusConnectionInterface::DontAllowReplacement);
    if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) {
        return Claim::owned;
    }
    bus.unregisterObject(kObjectPath);
    QDBusMessage call = QDBusMessage::createMethodCall(name, kObjectPath, name, QStringLiteral("Activate"));
    // Bounded: a running instance that hangs must not hang this start too.
    bus.call(call, QDBus::Block, 2000);
    return Claim::alreadyRunning;
}

void SingleInstance::Activate() {
    emit activated();
}

} // namespace quillet
