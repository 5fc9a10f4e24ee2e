/*
 * Keeps the flags that the interface binds to in step with the updater it owns. Calls go down to
 * the updater, while its answers come back through the delegate methods and a queued signal; each
 * change signal is emitted only when a value really changes.
 */
#include "UpdaterModel.h"

namespace quillet {

UpdaterModel::UpdaterModel(std::unique_ptr<SoftwareUpdater> updater, std::function<void()> activate,
                           QObject* parent)
    : QObject(parent)
    , m_updater(updater ? std::move(updater) : std::make_unique<NullSoftwareUpdater>())
    , m_activate(std::move(activate)) {
    m_updater->start(*this);
    m_automaticallyChecks = m_updater->automaticallyChecksForUpdates();
    // The can-check flag with its current value, then every change, delivered on the main thread.
    connect(m_updater.get(), &SoftwareUpdater::canCheckForUpdatesChanged, this, &UpdaterModel::setCanCheck,
            Qt::QueuedConnection);
    setCanCheck(m_updater->canCheckForUpdates());
}

UpdaterModel::~UpdaterModel() = default;

void UpdaterModel::setAutomaticallyChecks(bool enabled) {
    if (enabled != m_automaticallyChecks) {
        m_automaticallyChecks = enabled;
        emit automaticallyChecksChanged();
    }
    // Compared with the updater's own flag, not the cached one, so a setting that differs there is
    // corrected even when the property did not change.
    if (m_updater->automaticallyChecksForUpdates() != enabled) {
        m_updater->setAutomaticallyChecksForUpdates(enabled);
    }
}

void UpdaterModel::checkForUpdates() {
    if (m_activate) {
        m_activate();
    }
    m_updater->checkForUpdates();
}

void UpdaterModel::willHandleShowingUpdate(bool handleShowingUpdate) {
    if (handleShowingUpdate) {
        if (m_activate) {
            m_activate();
        }
    } else {
        // Stays raised until didReceiveUserAttention or willFinishUpdateSession clears it.
        setUpdateWaiting(true);
    }
}

void UpdaterModel::setUpdateWaiting(bool waiting) {
    if (waiting != m_updateWaiting) {
        m_updateWaiting = waiting;
        emit updateWaitingChanged();
    }
}

void UpdaterModel::setCanCheck(bool canCheck) {
    if (canCheck != m_canCheck) {
        m_canCheck = canCheck;
        emit canCheckChanged();
    }
}

} // namespace quillet
