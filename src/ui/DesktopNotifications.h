#pragma once

#include <cstdint>

#include <QObject>
#include <QString>

namespace quillet {

// Messages the floating status bar cannot show whole, sent to the desktop's notification server
// (org.freedesktop.Notifications on the session bus) so that they can be read in full. Without a
// session bus or without a server on it nothing is sent and nothing fails. A new message replaces the
// previous one still on screen, so a run of failures leaves one notification, not a pile.
//
// Main thread only; the calls are asynchronous and never wait for the server.
class DesktopNotifications final : public QObject {
    Q_OBJECT

public:
    static inline const QString kService = QStringLiteral("org.freedesktop.Notifications");

    explicit DesktopNotifications(QObject* parent = nullptr);

    // Whether a notification server answers on the session bus now (running, or started on demand).
    bool serverAvailable() const;
    // Sends `body` under the application's name; false when there is no server to send it to.
    bool notify(const QString& body);

private:
    uint32_t m_lastId = 0;
};

} // namespace quillet
