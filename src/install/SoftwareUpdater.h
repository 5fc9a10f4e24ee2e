#pragma once

#include <QObject>

#include "platform/KeyValueStore.h"

namespace quillet {

// The software-update framework as the update checker's model sees it: scheduled and user-initiated
// checks, a can-check flag, the automatic-check setting, and a user-interface delegate through which
// the application decides whether a scheduled update is shown at once or only reminded of.
//
// Main thread only. Implementations call the delegate and emit canCheckChanged on the main thread.
class SoftwareUpdater : public QObject {
    Q_OBJECT

public:
    // The application's side of the update windows; every call on the main thread.
    class UserDriverDelegate {
    public:
        virtual ~UserDriverDelegate() = default;
        virtual bool supportsGentleScheduledUpdateReminders() const = 0;
        // A scheduled check found an update: true lets the updater show its window at once.
        virtual bool shouldHandleShowingScheduledUpdate(bool immediateFocus) = 0;
        // Said just before an update is presented; `handleShowingUpdate` false means the updater
        // shows nothing and the application reminds the user itself.
        virtual void willHandleShowingUpdate(bool handleShowingUpdate) = 0;
        virtual void didReceiveUserAttention() = 0;
        virtual void willFinishUpdateSession() = 0;
    };

    using QObject::QObject;
    ~SoftwareUpdater() override = default;

    // Starts the schedule; the delegate outlives the updater's use of it.
    virtual void start(UserDriverDelegate& delegate) = 0;
    virtual bool automaticallyChecksForUpdates() const = 0;
    virtual void setAutomaticallyChecksForUpdates(bool enabled) = 0;
    virtual bool canCheckForUpdates() const = 0;
    // A check the user asked for: the updater shows what it finds (or that nothing is new).
    virtual void checkForUpdates() = 0;

signals:
    void canCheckForUpdatesChanged(bool canCheck);
};

// An updater that never finds anything and cannot check: what a build without an update feed uses.
// Where an updater keeps the automatic-check setting: "true" or "false", on while missing.
inline constexpr const char* kAutomaticChecksKey = "automaticallyChecksForUpdates";

class NullSoftwareUpdater final : public SoftwareUpdater {
    Q_OBJECT

public:
    // With a store the automatic-check setting is kept there as the appcast updater keeps it, so the
    // user's choice survives a restart (and a later build that has a feed).
    explicit NullSoftwareUpdater(platform::KeyValueStore* store = nullptr, QObject* parent = nullptr)
        : SoftwareUpdater(parent)
        , m_store(store) {
        if (m_store) {
            m_automatic = m_store->data(kAutomaticChecksKey) != Bytes("false");
        }
    }

    void start(UserDriverDelegate&) override {}
    bool automaticallyChecksForUpdates() const override { return m_automatic; }
    void setAutomaticallyChecksForUpdates(bool enabled) override {
        m_automatic = enabled;
        if (m_store) {
            m_store->setData(kAutomaticChecksKey, Bytes(enabled ? "true" : "false"));
        }
    }
    bool canCheckForUpdates() const override { return false; }
    void checkForUpdates() override {}

private:
    platform::KeyValueStore* m_store = nullptr;
    bool m_automatic = true;
};

} // namespace quillet
