/*
 * Runs the updater against a local HTTP server and a temporary folder, from reading the feed to
 * swapping in the new build, and through the ways this can fail. The fixture lays out build 42 as
 * the running copy and serves build 43 as a signed archive. A test changes routes, stored settings
 * or limits, then builds a model, which takes those values over at that moment. It then turns the
 * event loop until the shared log, a window or the server shows the outcome. Server replies come
 * from a locked table, so a test can change them while the server runs.
 */
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>

#include <unistd.h>

#include <gtest/gtest.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include "UpdateTestKit.h"
#include "install/AppcastUpdater.h"
#include "install/UpdaterModel.h"
#include "platform/PlatformNull.h"
#include "support/LocalHttpServer.h"
#include "support/TestSupport.h"
#include "ui/UpdateWindow.h"

namespace quillet::test {
namespace {

using namespace std::chrono_literals;

// What the updater asked its windows to show; the test answers the offers.
struct DriverLog {
    // Answers hasImmediateFocus(). With false, a build found by the schedule is kept as a waiting
    // reminder instead of reaching offers. Resetting the log with {} turns it back to true.
    bool focus = true;
    int checking = 0;
    std::vector<UpdateUserDriver::Offer> offers;
    // Filled by the latest offer and emptied by answer(), so one offer can be answered once.
    std::function<void(UpdateUserDriver::Choice)> reply;
    int upToDate = 0;
    int progress = 0;
    std::function<void()> cancel;
    int installing = 0;
    int dismissed = 0;
    std::vector<std::string> errors;

    // The reply is moved out before it is called, so anything the call stores in the log is not
    // overwritten afterwards. A failed assertion leaves this function alone; the calling test goes
    // on.
    void answer(UpdateUserDriver::Choice choice) {
        auto pending = std::move(reply);
        reply = nullptr;
        ASSERT_TRUE(pending) << "no offer to answer";
        pending(choice);
    }
};

// The model owns the driver and destroys it with itself, so what was shown is written to a log
// outside it that the test can still read.
class RecordingDriver final : public UpdateUserDriver {
public:
    explicit RecordingDriver(DriverLog& log)
        : m_log(log) {}
    bool hasImmediateFocus() const override { return m_log.focus; }
    void showChecking() override { ++m_log.checking; }
    void showOffer(const Offer& offer, std::function<void(Choice)> reply) override {
        m_log.offers.push_back(offer);
        m_log.reply = std::move(reply);
    }
    void showUpToDate(const std::string&) override { ++m_log.upToDate; }
    void showDownloading(std::function<void()> cancel) override { m_log.cancel = std::move(cancel); }
    // Calls are counted and the byte figures dropped; the tests ask just whether progress was
    // reported at all.
    void showDownloadProgress(std::int64_t, std::int64_t) override { ++m_log.progress; }
    void showInstalling() override { ++m_log.installing; }
    void showError(const std::string& message) override { m_log.errors.push_back(message); }
    void dismiss() override { ++m_log.dismissed; }

private:
    // Refers to the fixture's log, which must outlive the driver. Tests clear that log by
    // assigning to it, so the reference stays good.
    DriverLog& m_log;
};

// Answers by path from a table the test fills; thread-safe, as the server's handler must be.
class Routes {
public:
    // Replaces an earlier reply for the same path and holds from the next request on.
    void set(const std::string& path, HttpServerReply reply) {
        std::lock_guard guard(m_mutex);
        m_routes[path] = std::move(reply);
    }
    HttpServerReply answer(const HttpServerRequest& request) {
        std::lock_guard guard(m_mutex);
        const auto found = m_routes.find(request.path);
        // Paths must match exactly, and one without an entry gives a 404. The reply is copied
        // while the lock is held, so a set() running meanwhile cannot change it halfway.
        return found == m_routes.end() ? HttpServerReply::raw("not found", 404) : found->second;
    }

private:
    std::mutex m_mutex;
    std::map<std::string, HttpServerReply> m_routes;
};

// Holds everything a model points into: the store, the log, the server and the folders. Tests keep
// their models as locals, so those are destroyed before the fixture.
class Updater : public ::testing::Test {
protected:
    // The handler runs on the server's side and reads routes through this, which is why routes is
    // declared before server: it exists first and is destroyed after it.
    Updater()
        : server([this](const HttpServerRequest& request) { return routes.answer(request); }) {
        writePortableFolder(running, 42);
        writePortableFolder(home.path() / "release" / "Quillet", 43);
        // Must be filled before publish(), which takes the announced length and the signature from
        // these bytes.
        archive =
            makeArchive(home.path() / "release" / "Quillet-43.tar.gz", home.path() / "release", {"Quillet"});
        routes.set("/Quillet-43.tar.gz", HttpServerReply::raw(archive.toStdString()));
        publish(43);
    }

    // The feed offers build `build` with the test archive, signed with the test key.
    void publish(std::uint64_t build, const std::string& length = {}, QByteArray signature = {}) {
        // The address is relative, so the updater resolves it against the feed's. It names the
        // build 43 archive whatever number is published, which is enough for tests that stop at
        // the offer.
        FeedItem item;
        item.build = std::to_string(build);
        item.shortVersion = "0." + item.build;
        item.url = "Quillet-43.tar.gz";
        // An empty length means the true size and an empty signature means a right one; passing a
        // value lets a test announce something the archive does not match.
        item.length = length.empty() ? std::to_string(archive.size()) : length;
        item.signature = (signature.isEmpty() ? key.sign(archive) : signature).toBase64().toStdString();
        item.notes = "Faster start-up.";
        routes.set("/appcast.xml", HttpServerReply::raw(feedXml({feedItemXml(item)})));
    }

    // Reads bundleForm, key and the limits when called, so a test must set them first. An empty
    // feedAddress means the fixture's own feed, and without a driver a RecordingDriver is used.
    std::unique_ptr<UpdaterModel> makeModel(bool automatic, std::string feedAddress = {},
                                            std::unique_ptr<UpdateUserDriver> driver = {}) {
        // Stored before the updater is built, so that it starts with this setting.
        store.setData(AppcastUpdater::automaticChecksKey, automatic ? "true" : "false");
        AppcastUpdater::Configuration configuration;
        configuration.feedUrl = QUrl(
            QString::fromStdString(feedAddress.empty() ? server.address() + "/appcast.xml" : feedAddress));
        configuration.publicKey = key.publicKey;
        // The same number as the build written into the running folder; a feed build has to be
        // above it to be offered.
        configuration.currentBuild = 42;
        configuration.currentShortVersion = "0.42";
        configuration.bundle = {bundleForm, running};
        configuration.store = &store;
        configuration.driver = driver ? std::move(driver) : std::make_unique<RecordingDriver>(log);
        // Notes the folder and reports success without starting a process, so the test process
        // stays alone.
        configuration.relaunch = [this](const std::filesystem::path& folder) {
            relaunched.push_back(folder);
            return true;
        };
        configuration.quit = [this] { ++quits; };
        // With no delay, an overdue scheduled check starts as soon as the event loop runs.
        configuration.firstCheckDelay = 0ms;
        configuration.feedStallLimit = feedStallLimit;
        configuration.feedTimeLimit = feedTimeLimit;
        configuration.archiveTimeBase = archiveTimeBase;
        return std::make_unique<UpdaterModel>(std::make_unique<AppcastUpdater>(std::move(configuration)));
    }

    // The cast is unchecked. It holds because makeModel() puts an AppcastUpdater into each model
    // it returns.
    static AppcastUpdater& updaterOf(UpdaterModel& model) {
        return static_cast<AppcastUpdater&>(model.updater());
    }

    // Counts since the fixture was made, not since the latest model, so expected numbers add up
    // within a test. A redirecting address such as /moved.xml is not counted.
    int feedRequests() const {
        int count = 0;
        for (const HttpServerRequest& request : server.requests()) {
            count += request.path == "/appcast.xml";
        }
        return count;
    }

    // The folders an update downloads into, beside the running copy.
    std::vector<std::filesystem::path> stagingFolders() const {
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::directory_iterator(home.path())) {
            // rfind with position 0 can match at the start alone, which makes it a prefix test.
            if (entry.path().filename().string().rfind(".Quillet-update-", 0) == 0) {
                found.push_back(entry.path());
            }
        }
        return found;
    }

    // The running copy is build 42, whole, with nothing left beside it by an update.
    void expectRunningCopyIntact(const std::string& what) {
        EXPECT_EQ(readText(running / "payload"), "build 42\n") << what;
        EXPECT_EQ(readText(running / "build-info"), "version=0.42\nbuild=42\n") << what;
        for (const auto& entry : std::filesystem::directory_iterator(home.path())) {
            const std::string name = entry.path().filename().string();
            // Anything else in the home folder fails, so a test that builds extra folders there
            // has to remove them before calling this. It does not fit after a successful update
            // either, which leaves Quillet.old-42 behind.
            EXPECT_TRUE(name == "Quillet" || name == "release") << what << ": " << name << " left behind";
        }
        // Neither relaunched nor quits is reset between the rows of a table, so a wrong restart in
        // one row also fails the rows after it.
        EXPECT_TRUE(relaunched.empty()) << what;
        EXPECT_EQ(quits, 0) << what;
    }

    // Declared first because running is built from its path.
    TemporaryDirectory home;
    const std::filesystem::path running = home.path() / "Quillet";
    TestKey key = TestKey::make();
    QByteArray archive;
    Routes routes;
    LocalHttpServer server;
    platform::KeyValueStoreNull store;
    DriverLog log;
    AppBundle::Form bundleForm = AppBundle::Form::portableFolder;
    // Wide limits that ordinary tests should not reach; tests about slow servers shorten them
    // before calling makeModel().
    std::chrono::milliseconds feedStallLimit = 30s;
    std::chrono::milliseconds feedTimeLimit = 30s;
    std::chrono::milliseconds archiveTimeBase = 60s;
    std::vector<std::filesystem::path> relaunched;
    int quits = 0;
};

TEST_F(Updater, ANewerBuildIsOfferedDownloadedCheckedSwappedInAndRelaunched) {
    // The feed's address moves once, on the same scheme.
    routes.set("/moved.xml", HttpServerReply::redirect(302, "/appcast.xml"));
    auto model = makeModel(false, server.address() + "/moved.xml");
    EXPECT_TRUE(model->canCheck());
    // An empty result means that no check is scheduled.
    EXPECT_FALSE(updaterOf(*model).nextScheduledCheck()) << "no timer while automatic checks are off";

    model->checkForUpdates();
    ASSERT_TRUE(waitFor([&] { return !log.offers.empty(); })) << (log.errors.empty() ? "" : log.errors[0]);
    EXPECT_EQ(log.checking, 1);
    EXPECT_EQ(log.offers[0].shortVersion, "0.43");
    EXPECT_EQ(log.offers[0].currentShortVersion, "0.42");
    EXPECT_EQ(log.offers[0].releaseNotes, "Faster start-up.");
    EXPECT_TRUE(log.offers[0].installable);
    EXPECT_TRUE(store.data(AppcastUpdater::lastCheckTimeKey)) << "the check's time is kept";

    log.answer(UpdateUserDriver::Choice::install);
    EXPECT_FALSE(model->canCheck()) << "no second check while installing";
    // An error also ends the wait, so a failed install is reported with its message rather than as
    // a timeout.
    ASSERT_TRUE(waitFor([&] { return quits == 1 || !log.errors.empty(); }));
    ASSERT_TRUE(log.errors.empty()) << log.errors[0];
    EXPECT_GT(log.progress, 0);
    EXPECT_EQ(log.installing, 1);
    // Read without another wait once quit has been called, so the relaunch has to be asked for
    // before the quit.
    ASSERT_EQ(relaunched.size(), 1u);
    EXPECT_EQ(relaunched[0], running);
    EXPECT_EQ(readText(running / "payload"), "build 43\n");
    // The replaced build is set aside whole under its own number, beside the new one.
    EXPECT_EQ(readText(home.path() / "Quillet.old-42" / "payload"), "build 42\n");
    for (const auto& entry : std::filesystem::directory_iterator(home.path())) {
        EXPECT_EQ(entry.path().filename().string().find(".Quillet-update"), std::string::npos)
            << "the download folder is removed";
    }
}

TEST_F(Updater, TheUpdateWindowTakesTheUserFromTheOfferToTheRelaunch) {
    auto owned = std::make_unique<UpdateWindow>();
    // Taken before ownership moves to the model; the reference is good for as long as the model
    // lives.
    UpdateWindow& window = *owned;
    auto model = makeModel(false, {}, std::move(owned));
    model->checkForUpdates();
    // isHidden() reads the button's own state, so it tells whether the window has brought the
    // button up for this step.
    ASSERT_TRUE(waitFor([&] { return !window.installButton()->isHidden(); }))
        << window.message().toStdString();
    EXPECT_NE(window.message().indexOf(QStringLiteral("0.43")), -1);
    EXPECT_EQ(window.notes(), QStringLiteral("Faster start-up."));
    window.installButton()->click();
    // The close button marks the other ending. If it appears first, the wait stops and the check
    // on quits fails with the window's message.
    ASSERT_TRUE(waitFor([&] { return quits == 1 || !window.closeButton()->isHidden(); }))
        << window.message().toStdString();
    EXPECT_EQ(quits, 1) << window.message().toStdString();
    EXPECT_EQ(readText(running / "payload"), "build 43\n");
    EXPECT_FALSE(window.isVisible()) << "the window goes with the session";
}

TEST_F(Updater, TheSameOrAnOlderBuildIsUpToDate) {
    // Build 42 equals the running one and 41 is below it, so an offer needs a strictly greater
    // number. The feed's number changes; the archive stays the same.
    for (const std::uint64_t build : {42u, 41u}) {
        publish(build);
        log = {};
        auto model = makeModel(false);
        model->checkForUpdates();
        ASSERT_TRUE(waitFor([&] { return log.upToDate == 1 || !log.errors.empty(); })) << build;
        EXPECT_TRUE(log.offers.empty()) << build;
        EXPECT_TRUE(log.errors.empty()) << build;
        // Waited for, since the check may still be finishing when its result is shown.
        EXPECT_TRUE(waitFor([&] { return model->canCheck(); })) << build;
        expectRunningCopyIntact("build " + std::to_string(build));
    }
}

TEST_F(Updater, ACopyThatCannotReplaceItselfIsOnlyToldAboutTheNewVersion) {
    // Kept aside because the rows overwrite key.publicKey and the later ones need it back.
    const QByteArray realKey = key.publicKey;
    // noteMentions is a piece of text the offer's note must contain, so each row checks that the
    // user is told the reason that fits.
    const struct {
        const char* what;
        AppBundle::Form form;
        bool withKey;
        const char* noteMentions;
        bool userFileInFolder = false;
    } rows[] = {
        {"installed by the package manager", AppBundle::Form::packageManager, true, "apt"},
        {"a build tree", AppBundle::Form::buildTree, true, "ビルド"},
        {"a portable folder without a key built in", AppBundle::Form::portableFolder, false, "鍵"},
        // Set aside whole and deleted by the next start: never a folder with the user's files in it.
        {"a portable folder holding a file of the user's", AppBundle::Form::portableFolder, true,
         "以外のファイル", true},
    };
    for (const auto& row : rows) {
        if (row.userFileInFolder) {
            writeText(running / "notes.txt", "mine");
        }
        bundleForm = row.form;
        key.publicKey = row.withKey ? realKey : QByteArray();
        log = {};
        // Requests pile up over the rows, so each row compares with its own start. In the third
        // row, for example, 2 requests become 3, and the added one is the feed.
        const std::size_t requestsBefore = server.requests().size();
        auto model = makeModel(false);
        model->checkForUpdates();
        ASSERT_TRUE(waitFor([&] { return !log.offers.empty(); })) << row.what;
        EXPECT_FALSE(log.offers[0].installable) << row.what;
        EXPECT_NE(log.offers[0].note.find(row.noteMentions), std::string::npos) << log.offers[0].note;
        // Choosing install on an offer that is not installable must start nothing.
        log.answer(UpdateUserDriver::Choice::install);
        EXPECT_EQ(server.requests().size(), requestsBefore + 1) << row.what << ": nothing is downloaded";
        // For rows that wrote no such file, remove() just returns false.
        std::filesystem::remove(running / "notes.txt");
        expectRunningCopyIntact(row.what);
    }
}

TEST_F(Updater, ASkippedVersionIsNotOfferedAgainByTheSchedule) {
    auto model = makeModel(true);
    AppcastUpdater& updater = updaterOf(*model);
    // No check stored: the first scheduled check is due at once (the test's first-check delay).
    ASSERT_TRUE(waitFor([&] { return !log.offers.empty(); }));
    EXPECT_EQ(log.checking, 0) << "a scheduled check shows nothing while it runs";
    EXPECT_FALSE(model->updateWaiting()) << "in focus, the offer is shown at once";
    log.answer(UpdateUserDriver::Choice::skipVersion);
    // The build number is stored, not the short version 0.43, so a later build can be compared
    // with it as a number.
    EXPECT_EQ(store.data(AppcastUpdater::skippedBuildKey), "43");
    ASSERT_TRUE(updater.nextScheduledCheck());
    EXPECT_GT(*updater.nextScheduledCheck(), 23h) << "the next check is a day after this one";

    // A day later: the feed is read again, and the skipped build is not brought up.
    store.setData(AppcastUpdater::lastCheckTimeKey,
                  std::to_string(QDateTime::currentSecsSinceEpoch() - 25 * 3600));
    // Switching off and on arms the schedule anew from the stored time. That time is 25 hours
    // back, more than a day, so the check is due now.
    model->setAutomaticallyChecks(false);
    EXPECT_FALSE(updater.nextScheduledCheck());
    model->setAutomaticallyChecks(true);
    ASSERT_TRUE(waitFor([&] { return feedRequests() == 2; }));
    // A skipped build gives nothing to see, so the stored time is watched instead: it was set 25
    // hours back and passes the one-hour mark when this check is recorded.
    ASSERT_TRUE(waitFor([&] {
        return std::stoll(*store.data(AppcastUpdater::lastCheckTimeKey)) >
               QDateTime::currentSecsSinceEpoch() - 3600;
    }));
    EXPECT_EQ(log.offers.size(), 1u);
    EXPECT_FALSE(model->updateWaiting());

    // Asking is another matter; and a build above the skipped one is offered by the schedule again.
    model->checkForUpdates();
    // A check the user asks for ignores the skipped build, so 43 is offered again.
    ASSERT_TRUE(waitFor([&] { return log.offers.size() == 2; }));
    EXPECT_EQ(log.offers[1].shortVersion, "0.43");
    log.answer(UpdateUserDriver::Choice::remindLater);
    publish(44);
    // Zero is the start of the epoch, so the next check is long overdue once the schedule is armed
    // again.
    store.setData(AppcastUpdater::lastCheckTimeKey, "0");
    model->setAutomaticallyChecks(false);
    model->setAutomaticallyChecks(true);
    ASSERT_TRUE(waitFor([&] { return log.offers.size() == 3; }));
    EXPECT_EQ(log.offers[2].shortVersion, "0.44");
}

TEST_F(Updater, TheGentleReminderCycle) {
    // Set before the model is built, as its first check starts as soon as the event loop runs.
    log.focus = false;
    auto model = makeModel(true);
    // Found in the background: nothing pops up, the menu offers the update instead.
    ASSERT_TRUE(waitFor([&] { return model->updateWaiting(); }));
    EXPECT_TRUE(log.offers.empty());
    EXPECT_TRUE(waitFor([&] { return model->canCheck(); })) << "the menu's check item stays usable";

    // A day later the feed has moved on, once unreadable (the reminder stays), then with a newer build.
    const auto nextDay = [&] {
        // The zero makes the check due and also serves as a mark: once the stored value differs
        // from it, the new check has been recorded.
        store.setData(AppcastUpdater::lastCheckTimeKey, "0");
        model->setAutomaticallyChecks(false);
        model->setAutomaticallyChecks(true);
    };
    // The element is never closed, so the answer arrives with status 200 but cannot be parsed.
    routes.set("/appcast.xml", HttpServerReply::raw("<rss>", 200));
    nextDay();
    // The request count alone would show that the feed was asked for, not that the check was
    // recorded.
    ASSERT_TRUE(
        waitFor([&] { return feedRequests() == 2 && store.data(AppcastUpdater::lastCheckTimeKey) != "0"; }));
    EXPECT_TRUE(model->updateWaiting());
    publish(44);
    nextDay();
    ASSERT_TRUE(
        waitFor([&] { return feedRequests() == 3 && store.data(AppcastUpdater::lastCheckTimeKey) != "0"; }));
    EXPECT_TRUE(model->updateWaiting());
    EXPECT_TRUE(log.offers.empty());
    EXPECT_TRUE(log.errors.empty()) << "a scheduled check shows no errors";

    // The menu item: the window comes, and the reminder goes.
    model->checkForUpdates();
    // There is no wait here: the waiting update is shown within the call, without going back to
    // the server.
    ASSERT_EQ(log.offers.size(), 1u);
    EXPECT_EQ(log.offers[0].shortVersion, "0.44");
    EXPECT_FALSE(model->updateWaiting());
    EXPECT_EQ(feedRequests(), 3) << "the update already found is shown";
    log.answer(UpdateUserDriver::Choice::remindLater);
    EXPECT_FALSE(model->updateWaiting());
    EXPECT_TRUE(waitFor([&] { return model->canCheck(); }));
    expectRunningCopyIntact("reminded");
}

TEST_F(Updater, AWaitingUpdateIsForgottenWhenTheCheckAfterItFindsNothing) {
    log.focus = false;
    auto model = makeModel(true);
    ASSERT_TRUE(waitFor([&] { return model->updateWaiting(); }));
    // The schedule would only re-arm while the reminder waits; asking shows it, and "later" ends it.
    model->checkForUpdates();
    log.answer(UpdateUserDriver::Choice::remindLater);
    // The feed now names the running build, so the next check finds nothing newer.
    publish(42);
    model->checkForUpdates();
    ASSERT_TRUE(waitFor([&] { return log.upToDate == 1; }));
    EXPECT_FALSE(model->updateWaiting());
}

TEST_F(Updater, ABrokenDownloadIsRefusedAndNothingIsReplaced) {
    TestKey otherKey = TestKey::make();
    QByteArray flipped = key.sign(archive);
    // One changed bit keeps the signature's length and its base64 form valid, so the refusal has
    // to come from verifying it.
    flipped[0] = char(flipped[0] ^ 1);
    writePortableFolder(home.path() / "old-release" / "Quillet", 41);
    const QByteArray olderArchive = makeArchive(home.path() / "old-release" / "Quillet-41.tar.gz",
                                                home.path() / "old-release", {"Quillet"});
    // The archive is already in memory, and a folder left here would fail
    // expectRunningCopyIntact().
    std::filesystem::remove_all(home.path() / "old-release");

    // arrange() runs after the loop has restored a good archive and feed, so each row changes just
    // what it breaks.
    const struct {
        const char* what;
        std::function<void()> arrange;
    } rows[] = {
        {"a bad signature", [&] { publish(43, {}, flipped); }},
        {"a signature by another key", [&] { publish(43, {}, otherKey.sign(archive)); }},
        {"a truncated download",
         [&] { routes.set("/Quillet-43.tar.gz", HttpServerReply::closeMidAnswer(archive.toStdString())); }},
        {"fewer bytes than the feed announced", [&] { publish(43, std::to_string(archive.size() + 10)); }},
        {"more bytes than the feed announced", [&] { publish(43, std::to_string(archive.size() - 10)); }},
        {"no archive at the address",
         [&] { routes.set("/Quillet-43.tar.gz", HttpServerReply::raw("gone", 404)); }},
        {"an archive that never stalls and takes far longer than its length allows",
         [&] {
             // makeModel() reads this after arrange(), so the short base applies to this row; the
             // loop sets 60 s again for the next one.
             archiveTimeBase = 2s;
             routes.set("/Quillet-43.tar.gz", HttpServerReply::drip(archive.toStdString(), 500ms));
         }},
        {"a signed archive of an older build",
         [&] {
             routes.set("/Quillet-43.tar.gz", HttpServerReply::raw(olderArchive.toStdString()));
             // Written out by hand because publish() would sign the fixture's archive. Length and
             // signature fit the older bytes, so the mismatch left is build 41 inside an archive
             // announced as 43.
             FeedItem item{"43",
                           "0.43",
                           "Quillet-43.tar.gz",
                           std::to_string(olderArchive.size()),
                           key.sign(olderArchive).toBase64().toStdString(),
                           "",
                           ""};
             routes.set("/appcast.xml", HttpServerReply::raw(feedXml({feedItemXml(item)})));
         }},
    };
    for (const auto& row : rows) {
        archiveTimeBase = 60s;
        routes.set("/Quillet-43.tar.gz", HttpServerReply::raw(archive.toStdString()));
        publish(43);
        row.arrange();
        log = {};
        auto model = makeModel(false);
        model->checkForUpdates();
        ASSERT_TRUE(waitFor([&] { return !log.offers.empty(); })) << row.what;
        log.answer(UpdateUserDriver::Choice::install);
        // A quit ends the wait too, so an update that goes through by mistake fails at once.
        ASSERT_TRUE(waitFor([&] { return !log.errors.empty() || quits > 0; })) << row.what;
        ASSERT_EQ(log.errors.size(), 1u) << row.what;
        // The message has to tell the user that the present version can still be used.
        EXPECT_NE(log.errors[0].find("いまの版はそのまま使えます"), std::string::npos)
            << row.what << ": " << log.errors[0];
        EXPECT_TRUE(waitFor([&] { return model->canCheck(); })) << row.what;
        EXPECT_FALSE(model->updateWaiting()) << row.what;
        expectRunningCopyIntact(row.what);
    }
}

TEST_F(Updater, FeedProblemsGiveAClearMessageAndChangeNothing) {
    // Two limits for two kinds of slow server. One that sends nothing runs into the 2 s stall
    // limit; one that sends a byte each second never stalls that long and is ended by the 4 s
    // total.
    feedStallLimit = 2s;
    feedTimeLimit = 4s;
    std::string attributes;
    for (int i = 0; i < 90000; ++i) {
        // Each name is different, since a repeated attribute would already make the XML invalid.
        // The 90000 attributes come to 888890 bytes.
        attributes += " a" + std::to_string(i) + "=\"\"";
    }
    std::uint16_t closedPort = 0;
    {
        LocalHttpServer gone([](const HttpServerRequest&) { return HttpServerReply::raw(""); });
        // The server is destroyed at the end of this block, which leaves a port number with
        // nothing listening on it.
        closedPort = gone.port();
    }
    const std::string local = server.address();
    // A row with an address of its own does not use the local feed, so its reply is just a filler.
    const struct {
        const char* what;
        HttpServerReply feed;
        std::string address; // instead of the test server's feed
    } rows[] = {
        {"a feed that is not XML", HttpServerReply::raw("<rss><channel><item>"), {}},
        {"a feed that is not RSS", HttpServerReply::raw("<html><body>maintenance</body></html>"), {}},
        {"a huge feed", HttpServerReply::raw(std::string(3 * 1024 * 1024, ' ')), {}},
        {"an endless feed", HttpServerReply::endlessChunked(), {}},
        {"a feed that drips a byte a second", HttpServerReply::drip(feedXml({}), 1s), {}},
        {"an element with a megabyte of attributes",
         HttpServerReply::raw(feedXml({"<item" + attributes + "/>"})),
         {}},
        {"a server error", HttpServerReply::raw("oops", 500), {}},
        {"a server that never answers", HttpServerReply::hang(), {}},
        {"a redirect to another scheme",
         HttpServerReply::redirect(302,
                                   "https://127.0.0.1:" + std::to_string(server.port()) + "/appcast.xml"),
         {}},
        {"a redirect off this machine over http",
         HttpServerReply::redirect(302, "http://example.org/appcast.xml"),
         {}},
        {"a server that is down", HttpServerReply::raw(""),
         "http://127.0.0.1:" + std::to_string(closedPort) + "/a.xml"},
        {"a plain-http feed off this machine", HttpServerReply::raw(""), "http://example.org/appcast.xml"},
    };
    for (const auto& row : rows) {
        routes.set("/appcast.xml", row.feed);
        log = {};
        auto model = makeModel(false, row.address);
        model->checkForUpdates();
        // Any of the three outcomes ends the wait, so a bad feed that is wrongly accepted fails
        // straight away.
        ASSERT_TRUE(waitFor([&] { return !log.errors.empty() || !log.offers.empty() || log.upToDate > 0; }))
            << row.what;
        ASSERT_EQ(log.errors.size(), 1u) << row.what;
        EXPECT_FALSE(log.errors[0].empty()) << row.what;
        EXPECT_TRUE(log.offers.empty()) << row.what;
        EXPECT_TRUE(waitFor([&] { return model->canCheck(); })) << row.what;
        expectRunningCopyIntact(row.what);
    }
}

// The feed is read off the main thread: the windows keep being drawn while a hostile one is refused.
// Prints the longest time the event loop did not run, for the record; the bound itself is tested with
// the parser.
TEST_F(Updater, AHostileFeedIsRefusedWhileTheEventLoopRuns) {
    std::string attributes;
    for (int i = 0; i < 90000; ++i) {
        attributes += " a" + std::to_string(i) + "=\"\"";
    }
    routes.set("/appcast.xml", HttpServerReply::raw(feedXml({"<item" + attributes + "/>"})));
    auto model = makeModel(false);
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 longest = 0;
    QTimer ticks;
    // Each tick measures the time since the one before. Ticks at 10, 20 and 95 ms, for example,
    // give a longest gap of 75 ms.
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        longest = std::max(longest, clock.elapsed() - last);
        last = clock.elapsed();
    });
    // Started before the timer, because elapsed() means nothing on a clock that has not been
    // started.
    clock.start();
    ticks.start(10);
    model->checkForUpdates();
    ASSERT_TRUE(waitFor([&] { return !log.errors.empty() || !log.offers.empty() || log.upToDate > 0; }, 60s));
    // Adds the stretch after the last tick, which would be missed if the loop was held up until
    // the very end.
    longest = std::max(longest, clock.elapsed() - last);
    EXPECT_EQ(log.errors.size(), 1u);
    std::cout << "longest time without the event loop: " << longest << " ms\n";
    RecordProperty("longestEventLoopGapMs", static_cast<int>(longest));
}

TEST_F(Updater, TheDownloadCanBeCancelledFromTheWindow) {
    // The archive request is never answered, so the download stays open until it is cancelled.
    routes.set("/Quillet-43.tar.gz", HttpServerReply::hang());
    auto owned = std::make_unique<UpdateWindow>();
    UpdateWindow& window = *owned;
    auto model = makeModel(false, {}, std::move(owned));
    model->checkForUpdates();
    ASSERT_TRUE(waitFor([&] { return !window.installButton()->isHidden(); }));
    window.installButton()->click();
    QPushButton* cancel = nullptr;
    // The button is found by its label and must be visible. Two requests, the feed and the
    // archive, show that the download has reached the server, so the click cancels a running
    // transfer.
    ASSERT_TRUE(waitFor([&] {
        for (QPushButton* button : window.findChildren<QPushButton*>()) {
            if (button->text() == QStringLiteral("キャンセル") && button->isVisible()) {
                cancel = button;
            }
        }
        return cancel != nullptr && server.requests().size() == 2;
    })) << "a cancel button while the archive downloads";
    cancel->click();
    EXPECT_TRUE(waitFor([&] { return model->canCheck(); }));
    EXPECT_FALSE(window.isVisible()) << "no error: the user asked for it";
    // The server sees the client close the connection, which shows that the transfer ended and not
    // just the window.
    EXPECT_TRUE(waitFor([&] { return server.abandonedByClient() == 1; })) << "the download stopped";
    EXPECT_TRUE(stagingFolders().empty());
    expectRunningCopyIntact("cancelled");
}

// A quit (which destroys the updater) in the middle of an update leaves no download and no tar behind.
TEST_F(Updater, AQuitDuringAnUpdateEndsTarAndLeavesNothingBehind) {
    // tar children of this process, from /proc.
    const auto tarChildren = [] {
        int count = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            // Entries of /proc that are not processes have no such file, so reading fails and they
            // are passed over.
            std::ifstream stat(entry.path() / "stat");
            std::string pid, name, state;
            long long parent = 0;
            // The file begins with process id, name in brackets, state and parent id. A tar that
            // has ended but has not been reaped still has its entry and counts.
            if (stat >> pid >> name >> state >> parent && name == "(tar)" && parent == ::getpid()) {
                ++count;
            }
        }
        return count;
    };
    // During the download, and while tar reads a large (well compressed) archive.
    const std::filesystem::path big = home.path() / "big" / "Quillet";
    writePortableFolder(big, 43);
    // Growing the file fills it with zeros: 512 MiB that pack into a small archive yet keep tar
    // busy long enough to be caught at work.
    std::filesystem::resize_file(big / "payload", 512LL * 1024 * 1024);
    // Written again after the resize, so that the manifest describes the payload as it now is.
    writeManifest(big);
    const QByteArray bigArchive =
        makeArchive(home.path() / "big" / "Quillet-43.tar.gz", home.path() / "big", {"Quillet"});
    std::filesystem::remove_all(home.path() / "big");
    // The download case must come first. It waits for two requests in all, a count that is already
    // reached when the second pass starts, and the tar case replaces the fixture's archive.
    for (const bool duringTar : {false, true}) {
        SCOPED_TRACE(duringTar ? "during tar" : "during the download");
        if (duringTar) {
            // publish() below takes length and signature from archive, so the large one has to be
            // in place by then.
            archive = bigArchive;
            routes.set("/Quillet-43.tar.gz", HttpServerReply::raw(archive.toStdString()));
        } else {
            routes.set("/Quillet-43.tar.gz", HttpServerReply::hang());
        }
        publish(43);
        log = {};
        auto model = makeModel(false);
        model->checkForUpdates();
        ASSERT_TRUE(waitFor([&] { return !log.offers.empty(); }));
        log.answer(UpdateUserDriver::Choice::install);
        ASSERT_TRUE(waitFor(
            [&] {
                return !stagingFolders().empty() &&
                       (duringTar ? tarChildren() > 0 : server.requests().size() == 2);
            },
            60s));
        // Destroys the updater in mid-work. The staging folder is looked for right after, without
        // a wait, so it must be gone when the destructor returns.
        model.reset();
        EXPECT_TRUE(stagingFolders().empty());
        EXPECT_TRUE(waitFor([&] { return tarChildren() == 0; })) << "tar is ended";
        EXPECT_TRUE(log.errors.empty());
        expectRunningCopyIntact("quit");
    }
}

TEST_F(Updater, TheStartRemovesDownloadsThatAQuitLeftBehind) {
    writeText(home.path() / ".Quillet-update-Ab12Cd" / "update.tar.gz", "partial");
    writeText(home.path() / ".Quillet-update-Ab12Cd" / "unpacked" / "Quillet" / "AppRun", "x");
    // Two names that share the prefix but have to stay. The leftover above ends in six letters and
    // digits; this one ends in five letters, and the next is a file with an extension.
    writeText(home.path() / ".Quillet-update-notes" / "keep", "mine");
    writeText(home.path() / ".Quillet-update-XYZ123.txt", "mine");
    auto model = makeModel(false);
    // The clean-up belongs to the start itself, as automatic checks are off and none is asked for.
    EXPECT_TRUE(waitFor([&] { return !std::filesystem::exists(home.path() / ".Quillet-update-Ab12Cd"); }));
    EXPECT_TRUE(std::filesystem::exists(home.path() / ".Quillet-update-notes" / "keep"));
    EXPECT_TRUE(std::filesystem::exists(home.path() / ".Quillet-update-XYZ123.txt"));
}

TEST(UpdateLimits, TheArchiveMayTakeLongerTheLongerItIs) {
    EXPECT_EQ(archiveTimeLimit(0, 60s, 64 * 1024), 60s);
    // 64 MiB at 64 KiB a second takes 1024 seconds, which are added to the base.
    EXPECT_EQ(archiveTimeLimit(64 * 1024 * 1024, 60s, 64 * 1024), 60s + 1024s);
    // 100 bytes at 1000 a second add 100 ms, so parts of a second are not rounded away.
    EXPECT_EQ(archiveTimeLimit(100, 60s, 1000), 60100ms);
    // A rate of zero must not be divided by; the limit then stops at a day.
    EXPECT_EQ(archiveTimeLimit(kMaximumArchiveBytes, 60s, 0), std::chrono::hours(24)) << "bounded";
}

TEST_F(Updater, ScheduledChecksRunAtMostOnceADay) {
    // An hour of the day has passed since this check, so about 23 hours remain. The bounds below
    // leave room for the time the test itself takes.
    store.setData(AppcastUpdater::lastCheckTimeKey,
                  std::to_string(QDateTime::currentSecsSinceEpoch() - 3600));
    auto model = makeModel(true);
    AppcastUpdater& updater = updaterOf(*model);
    ASSERT_TRUE(updater.nextScheduledCheck());
    EXPECT_GT(*updater.nextScheduledCheck(), 22h);
    EXPECT_LE(*updater.nextScheduledCheck(), 23h + 1min) << "a day after the stored check, not after start";
    model->setAutomaticallyChecks(false);
    EXPECT_FALSE(updater.nextScheduledCheck());
    EXPECT_EQ(store.data(AppcastUpdater::automaticChecksKey), "false") << "the setting is kept";
    // Automatic checks were on at first, yet the feed was not read, because the stored check was
    // too recent.
    EXPECT_EQ(feedRequests(), 0);
}

} // namespace
} // namespace quillet::test
