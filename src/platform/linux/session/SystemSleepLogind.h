#pragma once

#include <functional>

#include <QDBusConnection>
#include <QObject>

#include "platform/SystemSleep.h"

namespace quillet::platform {

// The will-sleep notice from systemd-logind: its Manager's PrepareForSleep(true) signal on the system
// bus. Without a system bus, or without logind on it, nothing is ever reported and nothing is said.
// Main thread.
class SystemSleepLogind final : public QObject, public SystemSleep {
    Q_OBJECT
public:
    // `bus`: the bus logind is on; the system bus unless a test gives another.
    explicit SystemSleepLogind(QDBusConnection bus = QDBusConnection::systemBus());
    ~SystemSleepLogind() override;

    void setWillSleepHandler(std::function<void()> handler) override;

    // Whether the signal is being listened to.
    bool isObserving() const { return m_observing; }

private slots:
    void prepareForSleep(bool start);

private:
    QDBusConnection m_bus;
    bool m_observing = false;
    std::function<void()> m_handler;
};

} // namespace quillet::platform
