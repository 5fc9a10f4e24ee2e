/*
 * Runs a private dbus-daemon from a configuration written to a temporary directory, connects to it
 * and, if asked, exports the accessibility switch there. The constructor reports failure by
 * returning early with m_running still false, so tests check running() before they use the
 * address. The destructor takes things down in turn: connection, service thread, daemon.
 */
#include "permissions/PrivateAccessibilityBus.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <QDBusConnection>
#include <QDBusConnectionInterface>

namespace quillet::test {

PrivateAccessibilityBus::PrivateAccessibilityBus(bool serve, bool enabled)
    : m_service(std::make_unique<AccessibilityStatusService>()) {
    m_service->setEnabled(enabled);
    const std::filesystem::path socket = m_directory.path() / "bus";
    const std::filesystem::path config = m_directory.path() / "bus.conf";
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:path="
        << socket.string()
        << "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
    m_address = "unix:path=" + socket.string();
    // With --nofork the daemon stays this QProcess's own child, so terminate() and kill() reach
    // it.
    m_daemon.start(
        QStringLiteral("dbus-daemon"),
        {QStringLiteral("--nofork"), QStringLiteral("--config-file=") + QString::fromStdString(config)});
    if (!m_daemon.waitForStarted(10000)) {
        return;
    }
    static std::atomic<int> counter{0};
    // Qt keeps connections by name for the whole process, so each instance needs a name of its
    // own.
    m_connectionName = QStringLiteral("quillet-test-a11y-bus-%1").arg(++counter);
    QDBusConnection connection(m_connectionName);
    for (int attempt = 0; attempt < 500; ++attempt) {
        // The socket appears some time after the process starts; 500 rounds of 20 ms allow about
        // 10 s.
        if (std::filesystem::exists(socket)) {
            connection = QDBusConnection::connectToBus(QString::fromStdString(m_address), m_connectionName);
            if (connection.isConnected()) {
                break;
            }
            // Frees the name, so that the next round makes a new connection under it.
            QDBusConnection::disconnectFromBus(m_connectionName);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!connection.isConnected()) {
        return;
    }
    if (serve) {
        // Calls are delivered in the object's thread.
        m_service->moveToThread(&m_thread);
        m_thread.start();
        // The object goes first, so whoever sees the service name can already reach its property.
        if (!connection.registerObject(QStringLiteral("/org/a11y/bus"), m_service.get(),
                                       QDBusConnection::ExportAllProperties) ||
            !connection.registerService(QStringLiteral("org.a11y.Bus"))) {
            return;
        }
    }
    m_running = true;
}

PrivateAccessibilityBus::~PrivateAccessibilityBus() {
    if (!m_connectionName.isEmpty()) {
        QDBusConnection::disconnectFromBus(m_connectionName);
    }
    m_thread.quit();
    // The thread must have ended before the members go: m_service, which lives in it, is deleted
    // from this thread.
    m_thread.wait();
    m_daemon.terminate();
    if (!m_daemon.waitForFinished(5000)) {
        m_daemon.kill();
        m_daemon.waitForFinished(5000);
    }
}

} // namespace quillet::test
