#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <QObject>
#include <QProcess>
#include <QThread>

#include "support/TestSupport.h"

namespace quillet::test {

// The AT-SPI bus launcher's switch as the tests' own: org.a11y.Bus at /org/a11y/bus with the property
// IsEnabled of org.a11y.Status, readable and writable over D-Bus.
class AccessibilityStatusService final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.a11y.Status")
    Q_PROPERTY(bool IsEnabled READ isEnabled WRITE setEnabled)

public:
    bool isEnabled() const { return m_enabled; }
    void setEnabled(bool enabled) { m_enabled = enabled; }

private:
    std::atomic<bool> m_enabled{false};
};

// A D-Bus daemon of the test's own, with no activatable services (nothing starts the real launcher on
// it), and optionally the stand-in launcher. All tests of a run share the session's bus, where AT-SPI
// must stay on (a Qt application started while it is off never registers), so the switch is only ever
// thrown here. The service answers from a thread of its own, so that a test may call the bus from its
// main thread and block.
class PrivateAccessibilityBus {
public:
    // `serve`: whether org.a11y.Bus is on the bus; `enabled`: its IsEnabled at the start.
    explicit PrivateAccessibilityBus(bool serve = true, bool enabled = false);
    ~PrivateAccessibilityBus();

    bool running() const { return m_running; }
    std::string address() const { return m_address; }
    bool enabled() const { return m_service->isEnabled(); }
    void setEnabled(bool enabled) { m_service->setEnabled(enabled); }

private:
    TemporaryDirectory m_directory;
    std::string m_address;
    QString m_connectionName;
    QProcess m_daemon;
    QThread m_thread;
    std::unique_ptr<AccessibilityStatusService> m_service;
    bool m_running = false;
};

} // namespace quillet::test
