#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <QByteArray>
#include <QFuture>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include "install/AppBundle.h"
#include "install/Appcast.h"
#include "install/SoftwareUpdater.h"
#include "install/UpdateUserDriver.h"

namespace quillet::platform {
class KeyValueStore;
}

namespace quillet {

class UpdateFetch;

// The updater of Quillet's own: it reads an appcast feed at most once a day while automatic checks are
// on (and whenever the user asks), offers a newer build through the user driver, and for a portable
// folder downloads the archive, checks its length and Ed25519 signature against the key built into
// Quillet, unpacks it beside the running folder, swaps the two folders by rename and relaunches. A copy
// the package manager installed is only told about the new version.
//
// Nothing from the feed is ever run: it gives an address, a length and a signature, and only an
// archive that matches the signature is unpacked, by /bin/tar with fixed arguments.
//
// Main thread only. The store and the user driver are used from start() until destruction.
class AppcastUpdater final : public SoftwareUpdater {
    Q_OBJECT

public:
    struct Configuration {
        QUrl feedUrl;
        QByteArray publicKey; // 32 raw bytes
        std::uint64_t currentBuild = 0;
        std::string currentShortVersion;
        AppBundle bundle;
        platform::KeyValueStore* store = nullptr; // not owned
        std::unique_ptr<UpdateUserDriver> driver;
        // Starts the new copy once this process has ended; then `quit` ends this one.
        std::function<bool(const std::filesystem::path&)> relaunch = startRelaunch;
        std::function<void()> quit;
        std::chrono::milliseconds checkInterval = std::chrono::hours(24);
        // The first scheduled check waits at least this long after start, so it never competes with
        // the launch itself.
        std::chrono::milliseconds firstCheckDelay = std::chrono::minutes(1);
        std::chrono::milliseconds feedStallLimit = std::chrono::seconds(30);
        // The whole feed, however slowly it arrives: the menu's check item waits for it.
        std::chrono::milliseconds feedTimeLimit = std::chrono::seconds(30);
        std::chrono::milliseconds archiveStallLimit = std::chrono::seconds(60);
        // The whole archive: this much, plus its announced length at the slowest rate still allowed.
        std::chrono::milliseconds archiveTimeBase = std::chrono::seconds(60);
        std::int64_t archiveMinimumBytesPerSecond = 64 * 1024;
    };

    // Keys in the store.
    static constexpr const char* automaticChecksKey = kAutomaticChecksKey;
    static constexpr const char* lastCheckTimeKey = "lastUpdateCheckTime"; // seconds since the epoch
    static constexpr const char* skippedBuildKey = "skippedUpdateBuild";

    explicit AppcastUpdater(Configuration configuration, QObject* parent = nullptr);
    ~AppcastUpdater() override;

    void start(UserDriverDelegate& delegate) override;
    bool automaticallyChecksForUpdates() const override;
    void setAutomaticallyChecksForUpdates(bool enabled) override;
    bool canCheckForUpdates() const override;
    void checkForUpdates() override;

    // When the next scheduled check is due; nothing while no check is scheduled.
    std::optional<std::chrono::milliseconds> nextScheduledCheck() const;

private:
    enum class Phase { idle, checking, offering, installing };

    // A quit (or the updater's end) during an install: the download stops, tar is ended and waited
    // for, and the staging folder is removed. Once; nothing of the session runs afterwards.
    void shutDown();

    void reschedule();
    void setPhase(Phase phase);
    void finishSession();
    // After a check that read no feed: back to the reminder it refreshed, or the session's end.
    void endFailedCheck(bool keepReminder);
    void showPendingOffer();
    void onChoice(std::uint64_t session, UpdateUserDriver::Choice choice);
    UpdateUserDriver::Offer offerFor(const AppcastItem& item) const;

    QCoro::Task<> runCheck();
    QCoro::Task<> runInstall(AppcastItem item);

    Configuration m_configuration;
    UserDriverDelegate* m_delegate = nullptr;
    QTimer m_timer;
    Phase m_phase = Phase::idle;
    bool m_userInitiated = false;
    // The update found and not yet answered; shown, or held back as a gentle reminder.
    std::optional<AppcastItem> m_pending;
    bool m_offerShown = false;   // the pending update's window has been shown
    std::uint64_t m_session = 0; // tells a stale answer of an earlier offer from the current one
    // The install under way, for shutDown(): its download, its staging folder and the job after it.
    QPointer<UpdateFetch> m_download;
    std::filesystem::path m_staging;
    std::stop_source m_installStop;
    QFuture<void> m_installJob;
    bool m_shutDown = false;
};

// How long the download of an archive of `length` bytes may take as a whole: `base`, plus the length
// at `minimumBytesPerSecond`.
std::chrono::milliseconds archiveTimeLimit(std::int64_t length, std::chrono::milliseconds base,
                                           std::int64_t minimumBytesPerSecond);

// The public key of kUpdatePublicKey: 32 raw bytes, or empty when the text is not such a key.
QByteArray decodeUpdatePublicKey(const std::string& base64);

} // namespace quillet
