/*
 * Drives an update from the timer or a user's request to the swapped folder, as a state machine
 * with the phases idle, checking, offering and installing. runCheck() fetches and parses the feed
 * and leaves a newer item in m_pending; showPendingOffer() shows it, and onChoice() either ends
 * the session or passes a copy to runInstall(), which downloads it and leaves verifying, unpacking
 * and swapping to a worker thread. Both coroutines run on the main thread and test the updater's
 * life and m_shutDown after a wait, before they touch a member. shutDown() reaches a running
 * install only through m_download, m_staging, m_installStop and m_installJob, so runInstall() must
 * keep these in step with its own locals.
 */
#include "AppcastUpdater.h"

#include <thread>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QTemporaryDir>
#include <QThread>

#include <qcoro/qcorosignal.h>

#include "common/Async.h"
#include "common/Localization.h"
#include "common/Logging.h"
#include "install/UpdateArchive.h"
#include "install/UpdateFetch.h"
#include "platform/KeyValueStore.h"

namespace quillet {

namespace {

// Reuses the build number parser, whose limit of 18 digits keeps the value below 10^18 and so
// within a signed 64-bit integer. A missing or malformed entry gives nothing, which reschedule()
// treats as no earlier check.
std::optional<std::int64_t> storedSeconds(platform::KeyValueStore& store, const char* key) {
    const std::optional<Bytes> text = store.data(key);
    const std::optional<std::uint64_t> value = text ? parseBuildNumber(*text) : std::nullopt;
    return value ? std::optional<std::int64_t>(static_cast<std::int64_t>(*value)) : std::nullopt;
}

// Only the causes with advice of their own get a text of their own; the rest share the network
// message. The caller has already ruled out Failure::none.
std::string fetchFailureMessage(UpdateFetch::Failure failure) {
    switch (failure) {
    case UpdateFetch::Failure::tooLarge:
        return localized(
            "アップデートの情報が大きすぎるため、読み込みを中止しました。あとでもう一度お試しください。");
    case UpdateFetch::Failure::refusedAddress:
        return localized("アップデートの配信先が安全な接続（HTTPS）ではないため、確認を中止しました。");
    default:
        return localized("アップデートの情報を取得できませんでした。ネットワークの接続を確かめて、あとでもう"
                         "一度お試しください。");
    }
}

// What the install job hands back to the main thread.
struct InstallOutcome {
    // The step at which the job ended, which decides what `detail` holds: the path of the previous
    // copy after `done`, an error text after `unpack`, `check` or `swap`. After `verify` it stays
    // empty and the `check` field gives the reason.
    enum class Step { done, verify, unpack, check, swap } step = Step::done;
    ArchiveCheck check = ArchiveCheck::valid;
    std::string detail;
};

// Everything after the download, on a thread of its own: tar and the renames may take seconds. Built
// in a plain function so that the coroutine hands over copies, not references into its frame.
std::function<InstallOutcome()> installJob(std::filesystem::path archive, std::int64_t length,
                                           QByteArray signature, QByteArray publicKey,
                                           std::filesystem::path unpackInto, std::filesystem::path running,
                                           std::uint64_t runningBuild, std::stop_token stop) {
    // Captures by value, so the job owns its paths and keys. The copied stop token still shares
    // its state with m_installStop, which is how a stop requested on the main thread arrives here.
    return [=] {
        InstallOutcome outcome;
        // Must come first: tar may only see an archive whose length and signature have been
        // confirmed.
        outcome.check = verifyArchive(archive, length, signature, publicKey);
        if (outcome.check != ArchiveCheck::valid) {
            outcome.step = InstallOutcome::Step::verify;
            return outcome;
        }
        std::error_code error;
        std::filesystem::create_directory(unpackInto, error);
        auto unpacked = unpackArchive(archive, unpackInto, stop);
        if (auto* text = std::get_if<std::string>(&unpacked)) {
            return InstallOutcome{InstallOutcome::Step::unpack, outcome.check, *text};
        }
        const std::filesystem::path folder = std::get<std::filesystem::path>(unpacked);
        auto checked = checkReplacementFolder(folder, runningBuild);
        if (auto* text = std::get_if<std::string>(&checked)) {
            return InstallOutcome{InstallOutcome::Step::check, outcome.check, *text};
        }
        // The last moment a stop is honoured. swapFolders() gets no token, so once the renames
        // begin the job runs to its end.
        if (stop.stop_requested()) {
            return InstallOutcome{InstallOutcome::Step::unpack, outcome.check, "stopped"};
        }
        auto swapped = swapFolders(running, folder, runningBuild);
        if (auto* text = std::get_if<std::string>(&swapped)) {
            return InstallOutcome{InstallOutcome::Step::swap, outcome.check, *text};
        }
        outcome.detail = std::get<std::filesystem::path>(swapped).string();
        return outcome;
    };
}

// The feed is read on a thread of its own: even within its bounds a hostile document may take a
// while, and the main thread draws the windows.
std::function<std::variant<std::vector<AppcastItem>, AppcastParseError>()> parseJob(QByteArray feed,
                                                                                    QUrl feedUrl) {
    return [feed = std::move(feed), feedUrl = std::move(feedUrl)] { return parseAppcast(feed, feedUrl); };
}

// The switch has no default, so a compiler can warn when an enumerator is added without a text.
// The last return is reached only by a value outside the enumeration.
const char* describe(ArchiveCheck check) {
    switch (check) {
    case ArchiveCheck::valid:
        return "valid";
    case ArchiveCheck::unreadable:
        return "unreadable";
    case ArchiveCheck::wrongLength:
        return "wrong length";
    case ArchiveCheck::badSignature:
        return "bad signature";
    case ArchiveCheck::noKey:
        return "no public key";
    }
    return "?";
}

// The detached thread owns its copy of the path and uses no member of the updater, so nobody has
// to wait for it. The two sweeps are independent: old copies come from finished updates, staging
// folders from interrupted ones.
void removeOldCopiesLater(std::filesystem::path running) {
    std::thread([running = std::move(running)] {
        if (const int removed = removeOldCopies(running); removed > 0) {
            qCInfo(lcInstall, "update: removed %d earlier copies beside %s", removed, running.c_str());
        }
        if (const int removed = removeStagingFolders(running); removed > 0) {
            qCInfo(lcInstall, "update: removed %d unfinished downloads beside %s", removed, running.c_str());
        }
    }).detach();
}

// The download's bound in milliseconds, without overflow for any length the feed may announce.
constexpr std::int64_t kMaximumTimeLimitMs = std::int64_t(24) * 3600 * 1000;

} // namespace

std::chrono::milliseconds archiveTimeLimit(std::int64_t length, std::chrono::milliseconds base,
                                           std::int64_t minimumBytesPerSecond) {
    // A configured rate of zero or less becomes 1, which keeps the divisions below defined.
    const std::int64_t rate = std::max<std::int64_t>(1, minimumBytesPerSecond);
    // Whole seconds and the remainder are converted apart, so length * 1000 is never formed. For
    // 100,000 bytes at 65,536 per second: 1 whole second gives 1000 ms, the remaining 34,464 bytes
    // give 525 ms, and with a base of 60 s the limit is 61,525 ms. A negative length counts as
    // zero.
    const std::int64_t transfer = std::max<std::int64_t>(0, length) / rate * 1000 +
                                  std::max<std::int64_t>(0, length) % rate * 1000 / rate;
    return std::chrono::milliseconds(std::min(kMaximumTimeLimitMs, base.count() + transfer));
}

QByteArray decodeUpdatePublicKey(const std::string& base64) {
    // Trimming allows for a line break around the key text. With the abort option a foreign
    // character fails the decoding instead of being skipped, so a damaged key cannot pass as a
    // different one.
    const auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(base64).trimmed(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    // A failed decoding and a wrong size both become an empty array, which the constructor and
    // offerFor() recognise by its size not being 32.
    return decoded && decoded.decoded.size() == 32 ? decoded.decoded : QByteArray();
}

AppcastUpdater::AppcastUpdater(Configuration configuration, QObject* parent)
    : SoftwareUpdater(parent)
    , m_configuration(std::move(configuration)) {
    if (m_configuration.publicKey.size() != 32) {
        qCWarning(lcInstall,
                  "update: no valid public key is built in; updates are offered but not installed");
    }
    // Single shot, so a path that ends a check has to arm the timer again through reschedule(), or
    // scheduled checks stop.
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        // A reminder nobody has looked at yet is refreshed too: the feed may have moved on.
        if (m_phase == Phase::idle || (m_phase == Phase::offering && !m_offerShown)) {
            // Makes the check a quiet one: its failures are only logged and a skipped build stays
            // hidden.
            m_userInitiated = false;
            runCheck();
        } else {
            // A check, an install or an open offer is under way, so this turn is passed over. If
            // the check is overdue, the next attempt comes after firstCheckDelay rather than at
            // once, so the timer does not spin.
            reschedule();
        }
    });
    if (QCoreApplication* application = QCoreApplication::instance()) {
        // The quit and the destructor both lead to shutDown(); whichever comes second returns at
        // its first test.
        connect(application, &QCoreApplication::aboutToQuit, this, &AppcastUpdater::shutDown);
    }
}

AppcastUpdater::~AppcastUpdater() {
    shutDown();
}

void AppcastUpdater::shutDown() {
    if (m_shutDown) {
        return;
    }
    // Set before the cancel below, so that a coroutine resumed by it sees the flag and returns
    // without showing an error or starting a new session.
    m_shutDown = true;
    m_timer.stop();
    if (m_download) {
        m_download->cancel();
    }
    m_installStop.request_stop();
    // tar notices the stop within a tenth of a second; the signature check of a large archive may
    // take a second or two. Bounded, so that a hung file system cannot hold the quit for ever.
    QElapsedTimer waited;
    waited.start();
    // Blocks the main thread on purpose and polls, since the event loop may already have ended.
    // With no job under way the loop ends at once.
    while (m_installJob.isValid() && !m_installJob.isFinished() && !waited.hasExpired(10000)) {
        QThread::msleep(20);
    }
    // Only after the wait, because tar could still be writing into the folder. The QTemporaryDir
    // in runInstall() cannot be relied on here: its coroutine may stay suspended once the event
    // loop has ended.
    if (!m_staging.empty()) {
        std::error_code error;
        std::filesystem::remove_all(m_staging, error);
        qCInfo(lcInstall, "update: stopped by the quit; %s removed%s", m_staging.c_str(),
               error ? (" only in part: " + error.message()).c_str() : "");
        m_staging.clear();
    }
}

// Nothing is scheduled before this call, as reschedule() needs the delegate. Only its address is
// kept, so the delegate has to outlive its use here.
void AppcastUpdater::start(UserDriverDelegate& delegate) {
    m_delegate = &delegate;
    if (m_configuration.bundle.form == AppBundle::Form::portableFolder) {
        // The copy an earlier update set aside is no longer needed once this one runs; off the main
        // thread, as a whole copy takes a while to delete.
        removeOldCopiesLater(m_configuration.bundle.location);
    }
    reschedule();
}

bool AppcastUpdater::automaticallyChecksForUpdates() const {
    // Kept as text so that a missing key (on by default) differs from "false".
    return m_configuration.store->data(automaticChecksKey) != Bytes("false");
}

// Arms or stops the timer to suit the new value. A check already running is not interrupted.
void AppcastUpdater::setAutomaticallyChecksForUpdates(bool enabled) {
    m_configuration.store->setData(automaticChecksKey, Bytes(enabled ? "true" : "false"));
    reschedule();
}

std::optional<std::chrono::milliseconds> AppcastUpdater::nextScheduledCheck() const {
    if (!m_timer.isActive()) {
        return std::nullopt;
    }
    return m_timer.remainingTimeAsDuration();
}

// An offer counts as available because checkForUpdates() then shows the pending update without a
// new fetch.
bool AppcastUpdater::canCheckForUpdates() const {
    return !m_shutDown && (m_phase == Phase::idle || m_phase == Phase::offering);
}

void AppcastUpdater::checkForUpdates() {
    if (m_phase == Phase::offering) {
        // The update already found (perhaps only reminded of so far) is what the user asks for.
        m_userInitiated = true;
        showPendingOffer();
        return;
    }
    // A request during a check or an install is dropped, and m_userInitiated is left alone, so a
    // scheduled check already running stays quiet.
    if (m_phase != Phase::idle) {
        return;
    }
    m_userInitiated = true;
    runCheck();
}

// A timer only while automatic checks are on: due one interval after the last check (stored, so that
// restarts do not check again), never sooner than the first-check delay after start.
void AppcastUpdater::reschedule() {
    if (!m_delegate || !automaticallyChecksForUpdates()) {
        m_timer.stop();
        return;
    }
    using namespace std::chrono;
    const milliseconds interval = m_configuration.checkInterval;
    milliseconds wait = m_configuration.firstCheckDelay;
    if (const std::optional<std::int64_t> last = storedSeconds(*m_configuration.store, lastCheckTimeKey)) {
        const std::int64_t now = QDateTime::currentSecsSinceEpoch();
        // A last check "in the future" (the clock was set back) counts as now.
        const milliseconds since = seconds(std::max<std::int64_t>(0, now - *last));
        // With an interval of 24 hours, a check 20 hours ago leaves 4 hours to wait. One 30 hours
        // ago leaves 0, so firstCheckDelay applies instead, as it does when no time is stored.
        wait = std::max(wait, since >= interval ? milliseconds(0) : interval - since);
    }
    // The upper bound matters only when firstCheckDelay is configured longer than the interval;
    // the interval then wins.
    m_timer.start(std::min(wait, interval));
}

// Compares the answer before and after, not the phases: going from idle to offering changes
// nothing for the menu and emits no signal. After shutDown() both answers are false, so it stays
// silent.
void AppcastUpdater::setPhase(Phase phase) {
    const bool could = canCheckForUpdates();
    m_phase = phase;
    if (could != canCheckForUpdates()) {
        emit canCheckForUpdatesChanged(canCheckForUpdates());
    }
}

// Returns to idle from any outcome. Raising m_session makes a late answer to the closed offer
// stale, and the phase is set before the delegate is told, so the delegate already finds the
// updater ready. References into m_pending are invalid afterwards.
void AppcastUpdater::finishSession() {
    m_pending.reset();
    m_offerShown = false;
    m_userInitiated = false;
    ++m_session;
    setPhase(Phase::idle);
    if (m_delegate) {
        m_delegate->willFinishUpdateSession();
    }
    reschedule();
}

// The reminder can be kept because runCheck() replaces m_pending only after a feed was parsed. The
// delegate is not told of an end, since the session it knows of goes on.
void AppcastUpdater::endFailedCheck(bool keepReminder) {
    if (keepReminder) {
        setPhase(Phase::offering);
        reschedule();
    } else {
        finishSession();
    }
}

// Works out afresh whether this copy can replace itself, so a second call may answer differently
// when the folder has changed. An update that cannot be installed is still offered, with a note
// saying why.
UpdateUserDriver::Offer AppcastUpdater::offerFor(const AppcastItem& item) const {
    UpdateUserDriver::Offer offer;
    offer.shortVersion = item.shortVersion;
    offer.currentShortVersion = m_configuration.currentShortVersion;
    offer.releaseNotes = item.releaseNotes;
    offer.releaseNotesLink = item.releaseNotesLink;
    switch (m_configuration.bundle.form) {
    case AppBundle::Form::portableFolder:
        if (m_configuration.publicKey.size() != 32) {
            offer.installable = false;
            offer.note = localized(
                "この Quillet には更新を確かめる鍵が入っていないため、自動では入れ替えられません。");
        } else if (const std::optional<std::string> mismatch =
                       shippedLayoutMismatch(m_configuration.bundle.location)) {
            // The folder is set aside whole and later deleted: never one that holds the user's files.
            qCInfo(lcInstall, "update: %s is not the folder as shipped (%s)",
                   m_configuration.bundle.location.c_str(), mismatch->c_str());
            offer.installable = false;
            offer.note =
                localized("この Quillet のフォルダには Quillet のもの以外のファイルもあるため、自動では"
                          "入れ替えられません。");
        }
        break;
    case AppBundle::Form::packageManager:
        offer.installable = false;
        offer.note =
            localized("この Quillet はパッケージマネージャーで入れたものです。新しい版は apt で入れてください"
                      "（sudo apt update && sudo apt upgrade）。");
        break;
    case AppBundle::Form::buildTree:
        offer.installable = false;
        offer.note = localized("この Quillet は開発用のビルドのため、自動では入れ替えられません。");
        break;
    }
    return offer;
}

void AppcastUpdater::showPendingOffer() {
    if (!m_pending) {
        return;
    }
    if (m_delegate) {
        m_delegate->didReceiveUserAttention();
    }
    // From now on the timer leaves this offer alone instead of refreshing it under the user's
    // eyes.
    m_offerShown = true;
    // A new number for each showing. If an offer went out as session 5 and is shown again as 6, an
    // answer carrying 5 is ignored by onChoice().
    const std::uint64_t session = ++m_session;
    // The driver may keep the callback for as long as it likes; the guarded pointer turns a late
    // answer into nothing once the updater is gone.
    QPointer<AppcastUpdater> self(this);
    m_configuration.driver->showOffer(offerFor(*m_pending), [self, session](UpdateUserDriver::Choice choice) {
        if (self) {
            self->onChoice(session, choice);
        }
    });
}

// Accepts one answer per showing: installing changes the phase, and the other choices end the
// session, so a repeated answer fails the test below.
void AppcastUpdater::onChoice(std::uint64_t session, UpdateUserDriver::Choice choice) {
    if (session != m_session || m_phase != Phase::offering || !m_pending) {
        return;
    }
    switch (choice) {
    case UpdateUserDriver::Choice::install:
        // Asked again because files may have been added to the folder while the offer was open. If
        // it can no longer be installed, the choice just ends the session.
        if (offerFor(*m_pending).installable) {
            runInstall(*m_pending);
            return;
        }
        break;
    case UpdateUserDriver::Choice::skipVersion:
        // Written in the decimal form parseBuildNumber() reads. After build 120 is skipped, a
        // scheduled check passes over 120 but offers 121.
        m_configuration.store->setData(skippedBuildKey, std::to_string(m_pending->build));
        qCInfo(lcInstall, "update: build %llu skipped", static_cast<unsigned long long>(m_pending->build));
        break;
    case UpdateUserDriver::Choice::remindLater:
        // Nothing is stored, so the next scheduled check may offer the same build again.
        break;
    }
    finishSession();
}

// Callers discard the task: the coroutine starts at once, runs up to its first wait inside the
// call and then continues from the event loop. m_userInitiated must be set beforehand, as it
// decides what the user gets to see.
QCoro::Task<> AppcastUpdater::runCheck() {
    QPointer<AppcastUpdater> self(this);
    // A scheduled refresh of a reminder that fails keeps the reminder.
    const bool refreshingReminder = m_pending.has_value() && !m_userInitiated;
    setPhase(Phase::checking);
    if (m_userInitiated) {
        m_configuration.driver->showChecking();
    }
    const QUrl feedUrl = m_configuration.feedUrl;
    UpdateFetch::Limits limits;
    limits.maximumBytes = kMaximumFeedBytes;
    limits.stallLimit = m_configuration.feedStallLimit;
    limits.timeLimit = m_configuration.feedTimeLimit;
    auto fetch = std::make_unique<UpdateFetch>(feedUrl, limits);
    fetch->start();
    // A fetch can end within start(), for instance on a refused address. Its signal would then
    // already have passed, and waiting for it would never end.
    if (!fetch->isFinished()) {
        co_await qCoro(fetch.get(), &UpdateFetch::finished);
    }
    // The pointer is tested first, since m_shutDown may only be read while the updater exists. A
    // check cut short here stores no time, so it does not count as done.
    if (!self || m_shutDown) {
        co_return;
    }
    // Stored once the check's outcome is known, just before it is acted on.
    const auto noteCheckTime = [this] {
        m_configuration.store->setData(lastCheckTimeKey, std::to_string(QDateTime::currentSecsSinceEpoch()));
    };
    const bool userInitiated = m_userInitiated;
    if (fetch->failure() != UpdateFetch::Failure::none) {
        noteCheckTime();
        qCWarning(lcInstall, "update: feed %s not read: %s", qUtf8Printable(feedUrl.toString()),
                  qUtf8Printable(fetch->errorText()));
        if (userInitiated) {
            m_configuration.driver->showError(fetchFailureMessage(fetch->failure()));
        }
        endFailedCheck(refreshingReminder);
        co_return;
    }
    QFuture<std::variant<std::vector<AppcastItem>, AppcastParseError>> parsing =
        onThreadOfItsOwn(parseJob(fetch->body(), feedUrl));
    auto parsed = co_await parsing;
    if (!self || m_shutDown) {
        co_return;
    }
    noteCheckTime();
    if (auto* error = std::get_if<AppcastParseError>(&parsed)) {
        qCWarning(lcInstall, "update: feed %s refused: %s", qUtf8Printable(feedUrl.toString()),
                  error->detail.c_str());
        if (userInitiated) {
            m_configuration.driver->showError(
                localized("アップデートの情報を読み取れませんでした（配信元の情報が正しくありません）。あとで"
                          "もう一度お試しください。"));
        }
        endFailedCheck(refreshingReminder);
        co_return;
    }
    // A version the user skipped is not brought up again by the schedule; asking is another matter.
    std::optional<std::uint64_t> skipped;
    if (!userInitiated) {
        if (const std::optional<Bytes> text = m_configuration.store->data(skippedBuildKey)) {
            skipped = parseBuildNumber(*text);
        }
    }
    // Replaces an earlier reminder, too: a refresh may bring a newer build, or clear the reminder
    // when the feed no longer offers one.
    m_pending =
        newestUpdate(std::get<std::vector<AppcastItem>>(parsed), m_configuration.currentBuild, skipped);
    if (!m_pending) {
        qCInfo(lcInstall, "update: build %llu is up to date",
               static_cast<unsigned long long>(m_configuration.currentBuild));
        if (userInitiated) {
            m_configuration.driver->showUpToDate(m_configuration.currentShortVersion);
        }
        finishSession();
        co_return;
    }
    qCInfo(lcInstall, "update: build %llu (%s) offered", static_cast<unsigned long long>(m_pending->build),
           m_pending->shortVersion.c_str());
    // The phase has to be set before the offer is shown, because onChoice() rejects an answer in
    // any other phase.
    setPhase(Phase::offering);
    m_offerShown = false;
    bool showNow = true;
    // Only a scheduled find can be held back, and only by a delegate that supports gentle
    // reminders; what the user asked for is shown directly.
    if (!userInitiated && m_delegate && m_delegate->supportsGentleScheduledUpdateReminders()) {
        showNow = m_delegate->shouldHandleShowingScheduledUpdate(m_configuration.driver->hasImmediateFocus());
    }
    if (m_delegate) {
        m_delegate->willHandleShowingUpdate(showNow);
    }
    // When held back, the item waits in m_pending with m_offerShown false, until the user asks or
    // the timer refreshes it.
    if (showNow) {
        showPendingOffer();
    }
    // This path does not go through finishSession(), so the timer has to be armed here.
    reschedule();
}

// Takes the item by value, because m_pending may be reset while the coroutine is suspended. The
// staging folder, the file and the fetch are its locals and are destroyed in reverse order, so the
// fetch goes before the file it writes to and the folder goes last.
QCoro::Task<> AppcastUpdater::runInstall(AppcastItem item) {
    QPointer<AppcastUpdater> self(this);
    setPhase(Phase::installing);
    // Refers to an object owned by m_configuration, so after a wait it may be used only once
    // `self` has been tested.
    UpdateUserDriver& driver = *m_configuration.driver;
    const std::filesystem::path running = m_configuration.bundle.location;
    const std::uint64_t runningBuild = m_configuration.currentBuild;
    // Beside the running folder, so that the final rename stays on one file system.
    const QString parent = QString::fromStdString(running.parent_path().string());
    auto staging = std::make_unique<QTemporaryDir>(parent + QStringLiteral("/") +
                                                   QString::fromStdString(stagingFolderPattern(running)));
    if (!staging->isValid()) {
        qCWarning(lcInstall, "update: cannot create a folder in %s: %s", qUtf8Printable(parent),
                  qUtf8Printable(staging->errorString()));
        driver.showError(localizedFormat("%@ に書き込めないため、新しい版をインストールできません。",
                                         {parent.toStdString()}));
        finishSession();
        co_return;
    }
    const std::filesystem::path archivePath =
        staging->filePath(QStringLiteral("update.tar.gz")).toStdString();
    auto archive = std::make_unique<QFile>(QString::fromStdString(archivePath.string()));
    if (!archive->open(QIODevice::WriteOnly)) {
        driver.showError(localizedFormat("%@ に書き込めないため、新しい版をインストールできません。",
                                         {parent.toStdString()}));
        finishSession();
        co_return;
    }
    // Recorded only when both the folder and the file exist. The earlier returns leave it empty,
    // and the QTemporaryDir alone cleans up.
    m_staging = staging->path().toStdString();
    UpdateFetch::Limits limits;
    // The announced length bounds the download, and verifyArchive() later checks the file against
    // the same number.
    limits.maximumBytes = item.archiveLength;
    limits.stallLimit = m_configuration.archiveStallLimit;
    limits.timeLimit = archiveTimeLimit(item.archiveLength, m_configuration.archiveTimeBase,
                                        m_configuration.archiveMinimumBytesPerSecond);
    auto fetch = std::make_unique<UpdateFetch>(item.archiveUrl, limits, archive.get());
    m_download = fetch.get();
    const std::int64_t total = item.archiveLength;
    // The total comes from the feed; the one the fetch reports is ignored, so the progress keeps
    // one scale throughout.
    connect(fetch.get(), &UpdateFetch::progress, this,
            [&driver, total](qint64 received, qint64) { driver.showDownloadProgress(received, total); });
    // The cancel action may be used after the fetch has been destroyed; the guarded pointer is
    // then null and nothing happens.
    const QPointer<UpdateFetch> download = fetch.get();
    driver.showDownloading([download] {
        if (download) {
            download->cancel();
        }
    });
    driver.showDownloadProgress(0, total);
    fetch->start();
    if (!fetch->isFinished()) {
        co_await qCoro(fetch.get(), &UpdateFetch::finished);
    }
    // Writes out what is still buffered before the job opens the file by its path. It may precede
    // the test of `self` because the file belongs to this coroutine.
    archive->close();
    if (!self || m_shutDown) {
        co_return;
    }
    m_download = nullptr;
    // The user's own cancel closes the window without an error message.
    if (fetch->failure() == UpdateFetch::Failure::cancelled) {
        qCInfo(lcInstall, "update: download of build %llu cancelled",
               static_cast<unsigned long long>(item.build));
        // Clears only the path noted for shutDown(); the folder itself is deleted with `staging`
        // on return.
        m_staging.clear();
        driver.dismiss();
        finishSession();
        co_return;
    }
    if (fetch->failure() != UpdateFetch::Failure::none) {
        qCWarning(lcInstall, "update: download of %s failed: %s", qUtf8Printable(item.archiveUrl.toString()),
                  qUtf8Printable(fetch->errorText()));
        m_staging.clear();
        driver.showError(localized("新しい版をダウンロードできませんでした。いまの版はそのまま使えます。あと"
                                   "でもう一度お試しください。"));
        finishSession();
        co_return;
    }
    driver.showInstalling();
    // A fresh source for each install, since a stop once requested cannot be withdrawn.
    m_installStop = std::stop_source();
    QFuture<InstallOutcome> job = onThreadOfItsOwn(
        installJob(archivePath, item.archiveLength, item.signature, m_configuration.publicKey,
                   staging->filePath(QStringLiteral("unpacked")).toStdString(), running, runningBuild,
                   m_installStop.get_token()));
    // Shares the state of the typed future, so shutDown() can wait for the end of the job without
    // knowing its result type.
    m_installJob = QFuture<void>(job);
    const InstallOutcome outcome = co_await job;
    if (!self || m_shutDown) {
        co_return;
    }
    // From here the frame's staging folder goes with the frame, as the session ends either way.
    m_installJob = {};
    m_staging.clear();
    switch (outcome.step) {
    case InstallOutcome::Step::done:
        break;
    case InstallOutcome::Step::verify:
        qCWarning(lcInstall, "update: archive of build %llu refused: %s",
                  static_cast<unsigned long long>(item.build), describe(outcome.check));
        driver.showError(localized(
            "ダウンロードした新しい版の署名または大きさが正しくないため、インストールを中止しました。"
            "いまの版はそのまま使えます。"));
        finishSession();
        co_return;
    case InstallOutcome::Step::unpack:
    case InstallOutcome::Step::check:
    case InstallOutcome::Step::swap:
        qCWarning(lcInstall, "update: build %llu not installed: %s",
                  static_cast<unsigned long long>(item.build), outcome.detail.c_str());
        driver.showError(localized(
            "新しい版に入れ替えられなかったため、インストールを中止しました。いまの版はそのまま使えます。"));
        finishSession();
        co_return;
    }
    qCInfo(lcInstall, "update: build %llu installed at %s; the previous copy is at %s",
           static_cast<unsigned long long>(item.build), running.c_str(), outcome.detail.c_str());
    // Removed now rather than at the end of the coroutine, because quit() below may end the
    // process first.
    staging.reset();
    // The path is the old one but holds the new version after the swap. A failed or absent
    // relaunch does not undo the swap; the user is asked to start the program by hand, and this
    // process keeps running.
    if (!m_configuration.relaunch || !m_configuration.relaunch(running)) {
        driver.showError(localized(
            "新しい版をインストールしましたが、起動できませんでした。Quillet をもう一度起動してください。"));
        finishSession();
        co_return;
    }
    driver.dismiss();
    finishSession();
    // Comes last, when the session is closed and the relaunch is prepared, since the quit leads to
    // shutDown().
    if (m_configuration.quit) {
        m_configuration.quit();
    }
}

} // namespace quillet
