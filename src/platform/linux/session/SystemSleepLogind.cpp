/*
 * Turns a D-Bus signal sent around system sleep into a call of one stored handler. The constructor
 * subscribes and remembers whether that worked, and the destructor unsubscribes only in that case.
 * A handler may be set at any time after construction; signals that arrive while none is set are
 * dropped.
 */
#include "platform/linux/session/SystemSleepLogind.h"

namespace quillet::platform {

namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kInterface = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSignal = QStringLiteral("PrepareForSleep");

} // namespace

SystemSleepLogind::SystemSleepLogind(QDBusConnection bus)
    : m_bus(std::move(bus)) {
    if (m_bus.isConnected()) {
        m_observing = m_bus.connect(kService, kPath, kInterface, kSignal, this, SLOT(prepareForSleep(bool)));
    }
}

SystemSleepLogind::~SystemSleepLogind() {
    if (m_observing) {
        m_bus.disconnect(kService, kPath, kInterface, kSignal, this, SLOT(prepareForSleep(bool)));
    }
}

void SystemSleepLogind::setWillSleepHandler(std::function<void()> handler) {
    // Replaces the earlier handler; an empty function turns the notice off.
    m_handler = std::move(handler);
}

void SystemSleepLogind::prepareForSleep(bool start) {
    // false is sent after resuming.
    if (start && m_handler) {
        m_handler();
    }
}

} // namespace quillet::platform
