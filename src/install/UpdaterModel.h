#pragma once

#include <functional>
#include <memory>

#include <QObject>

#include "install/SoftwareUpdater.h"

namespace quillet {

// What the menu and the settings window show of updates: whether a check may start now, whether a
// scheduled check found an update the user is being reminded of, and whether checks run on their own.
// It is the updater's user-interface delegate and chooses gentle reminders: an update found while the
// user is busy elsewhere only raises updateWaiting; the window comes when the user asks for it.
//
// Main thread only; one per process, made by the shell and kept until exit.
class UpdaterModel final : public QObject, private SoftwareUpdater::UserDriverDelegate {
    Q_OBJECT
    Q_PROPERTY(bool canCheck READ canCheck NOTIFY canCheckChanged)
    Q_PROPERTY(bool updateWaiting READ updateWaiting NOTIFY updateWaitingChanged)
    Q_PROPERTY(bool automaticallyChecks READ automaticallyChecks WRITE setAutomaticallyChecks NOTIFY
                   automaticallyChecksChanged)

public:
    // `activate` brings the application to the front (ignoring other applications); may be empty.
    explicit UpdaterModel(std::unique_ptr<SoftwareUpdater> updater, std::function<void()> activate = {},
                          QObject* parent = nullptr);
    ~UpdaterModel() override;

    bool canCheck() const { return m_canCheck; }
    bool updateWaiting() const { return m_updateWaiting; }
    bool automaticallyChecks() const { return m_automaticallyChecks; }
    // The settings toggle: the updater's flag follows when it differs.
    void setAutomaticallyChecks(bool enabled);
    // The check action of the menu and the settings window: to the front, then a user-initiated check.
    void checkForUpdates();

    SoftwareUpdater& updater() { return *m_updater; }

signals:
    void canCheckChanged();
    void updateWaitingChanged();
    void automaticallyChecksChanged();

private:
    bool supportsGentleScheduledUpdateReminders() const override { return true; }
    bool shouldHandleShowingScheduledUpdate(bool immediateFocus) override { return immediateFocus; }
    void willHandleShowingUpdate(bool handleShowingUpdate) override;
    void didReceiveUserAttention() override { setUpdateWaiting(false); }
    void willFinishUpdateSession() override { setUpdateWaiting(false); }

    void setUpdateWaiting(bool waiting);
    void setCanCheck(bool canCheck);

    std::unique_ptr<SoftwareUpdater> m_updater;
    std::function<void()> m_activate;
    bool m_canCheck = false;
    bool m_updateWaiting = false;
    bool m_automaticallyChecks = true;
};

} // namespace quillet
