/*
 * Tests of the desktop shell: they drive a simulated dictation rig, an `ApplicationShell` built on
 * its model and, for updates, a scripted updater, then read the results from the tray menu, the
 * icon, the windows and the log. Input enters through `rig.press`/`rig.release`, menu actions,
 * synthetic X11 clicks or the updater's delegate, and travels through the model to the shell.
 * State that settles later is awaited with `waitFor`, while `spinFor` lets time pass to show that
 * nothing happened. The remaining cases check the interface font, the symbols' contrast and the
 * automatic-check flag without a shell.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QFont>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QMenu>
#include <QSystemTrayIcon>

#include "ApplicationShell.h"
#include "TrayMenu.h"
#include "WindowOpener.h"
#include "dictation/ControllerRig.h"
#include "install/UpdaterModel.h"
#include "support/TestSupport.h"
#include "ui/FloatingBarView.h"
#include "ui/FloatingPanelController.h"
#include "ui/InterfaceFont.h"
#include "ui/MenuIcon.h"
#include "ui/OnboardingWindow.h"
#include "ui/SettingsWindow.h"

// Xlib last: its macros (None, Bool, KeyPress) would break the Qt headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace quillet::test {
namespace {

using namespace std::chrono_literals;

// The application log as the shell writes it, for the duration of a test.
class LogCapture {
public:
    // Qt takes a plain function pointer as handler, so the lambda cannot capture `this` and
    // reaches the lines through the static pointer. For that reason one capture may be alive at a
    // time: a second would redirect the pointer and clear it on leaving.
    LogCapture() {
        s_lines = &m_lines;
        m_previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
            // Qt calls the handler on whichever thread logs, so the append and the reads in
            // `count` share one lock.
            std::lock_guard guard(s_mutex);
            if (s_lines) {
                s_lines->append(text);
            }
        });
    }
    ~LogCapture() {
        // The old handler goes back first. A message still inside the lambda then either finishes
        // its append before the lock is taken here, or finds the null pointer and is dropped,
        // never touching a destroyed list.
        qInstallMessageHandler(m_previous);
        std::lock_guard guard(s_mutex);
        s_lines = nullptr;
    }
    // Counts log lines, not occurrences: a line containing the text twice adds one. The match is a
    // case-sensitive substring.
    int count(const QString& part) const {
        std::lock_guard guard(s_mutex);
        return static_cast<int>(m_lines.filter(part).size());
    }

private:
    static inline std::mutex s_mutex;
    static inline QStringList* s_lines = nullptr;
    QStringList m_lines;
    QtMessageHandler m_previous = nullptr;
};

// Counts the emissions of one signal.
struct Counter {
    template <typename Sender, typename Signal> Counter(Sender* sender, Signal signal) {
        // The sender doubles as context object, so an emission on its own thread runs the lambda
        // directly and the count is right as soon as the triggering call returns. The lambda holds
        // this counter's address: don't copy or move a counter and expect the new one to count.
        QObject::connect(sender, signal, sender, [this] { ++value; });
    }
    int count() const { return value; }
    int value = 0;
};

// Lists hidden actions too, since `actions()` ignores visibility. An expected list must therefore
// name the update entry even while no update is waiting.
QStringList menuTexts(QMenu& menu) {
    QStringList texts;
    for (const QAction* action : menu.actions()) {
        texts.append(action->isSeparator() ? QStringLiteral("—") : action->text());
    }
    return texts;
}

// Returns the first exact match, or null when there is none. The callers below trigger the result
// directly, so the text they pass must equal the menu's text to the character.
QAction* item(QMenu& menu, const QString& text) {
    for (QAction* action : menu.actions()) {
        if (action->text() == text) {
            return action;
        }
    }
    return nullptr;
}

class Shell : public ::testing::Test {
protected:
    void SetUp() override { QUILLET_REQUIRE_DISPLAY(); }
    // Declared before the rig so that it also records what the rig logs while being built, and is
    // destroyed after it.
    LogCapture log;
    ControllerRig rig;
};

TEST_F(Shell, TrayMenuInItsOrderFollowingTheState) {
    ApplicationShell shell(rig.model());
    QMenu& menu = shell.trayMenu().menu();
    EXPECT_EQ(menuTexts(menu),
              (QStringList{QStringLiteral("待機中"), QStringLiteral("—"), QStringLiteral("設定を開く"),
                           QStringLiteral("はじめての設定（許可）"), QStringLiteral("—"),
                           QStringLiteral("新しい版があります（入れる）"),
                           QStringLiteral("アップデートを確認…"), QStringLiteral("終了")}));
    EXPECT_FALSE(menu.actions().front()->isEnabled()) << "the state label is not a command";
    EXPECT_FALSE(shell.trayMenu().installUpdateItem()->isVisible()) << "no update is waiting";
    EXPECT_FALSE(shell.trayMenu().checkForUpdatesItem()->isEnabled()) << "this updater cannot check";
    EXPECT_EQ(shell.trayMenu().iconName(), "mic");
    EXPECT_EQ(shell.trayMenu().trayIcon().toolTip(), QStringLiteral("Quillet: 待機中"));

    // The label, tooltip and icon are read after the model reports recording; reading them
    // straight after the press could still find the idle ones.
    rig.press(0);
    ASSERT_TRUE(waitFor([&] { return rig.model().state() == FlowState::recording(); })) << rig.describe();
    EXPECT_EQ(menu.actions().front()->text(), QStringLiteral("録音中"));
    EXPECT_EQ(shell.trayMenu().trayIcon().toolTip(), QStringLiteral("Quillet: 録音中"));
    EXPECT_EQ(shell.trayMenu().iconName(), "waveform");
    EXPECT_GE(log.count(QStringLiteral("state: 録音中")), 1);
    rig.release(1.0);
    ASSERT_TRUE(rig.drain());
    EXPECT_EQ(menu.actions().front()->text(), QStringLiteral("待機中"));
    EXPECT_EQ(shell.trayMenu().iconName(), "mic");
    // The session's tray host shows the icon; without one the log would say how to reach Quillet.
    EXPECT_EQ(log.count(QStringLiteral("shows no system tray")),
              QSystemTrayIcon::isSystemTrayAvailable() ? 0 : 1);
}

TEST_F(Shell, TheIconSitsInTheDesktopsTrayAndARightClickOpensTheMenu) {
    // The skip must precede the availability assertion, or a desktop without a tray would count as
    // a failure instead of a skipped case.
    if (qEnvironmentVariableIsEmpty("QUILLET_TEST_SESSION")) {
        GTEST_SKIP() << "needs the test session's tray host";
    }
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
    ApplicationShell shell(rig.model());
    QSystemTrayIcon& icon = shell.trayMenu().trayIcon();
    // Embedded: the icon sits inside the tray host's panel in the top right corner of the screen.
    ASSERT_TRUE(waitFor([&] { return icon.isVisible() && icon.geometry().x() > 640; }))
        << "the tray host never embedded the icon";
    // A connection separate from Qt's, so the events arrive through the X server like real input
    // rather than being posted inside the application.
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const QPoint centre = icon.geometry().center();
    // Screen -1 means the one the pointer is on. The pointer has to move first because a button
    // event carries no position of its own.
    XTestFakeMotionEvent(display, -1, centre.x(), centre.y(), CurrentTime);
    // Button 3 is the right one; press and release together make the click.
    XTestFakeButtonEvent(display, 3, True, CurrentTime);
    XTestFakeButtonEvent(display, 3, False, CurrentTime);
    // Xlib buffers requests. Without the flush the click could stay in this process while the wait
    // below runs out.
    XFlush(display);
    // The result is stored rather than asserted at once, so the connection is closed even when the
    // following assertion leaves the test.
    const bool shown = waitFor([&] { return shell.trayMenu().menu().isVisible(); });
    XCloseDisplay(display);
    ASSERT_TRUE(shown) << "a right click on the icon did not open the menu";
    EXPECT_EQ(shell.trayMenu().menu().actions().front()->text(), QStringLiteral("待機中"));
    // An open popup takes the next outside click to close itself, so the menu must be gone before
    // the left click is sent.
    shell.trayMenu().menu().hide();
    ASSERT_TRUE(waitFor([&] { return !shell.trayMenu().menu().isVisible(); }));

    // A left click opens the settings.
    display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    XTestFakeMotionEvent(display, -1, centre.x(), centre.y(), CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XFlush(display);
    // The window pointer is tested first, as it can be null until the settings are first
    // requested.
    const bool opened = waitFor([&] {
        return shell.windowOpener().settingsWindow() && shell.windowOpener().settingsWindow()->isVisible();
    });
    XCloseDisplay(display);
    EXPECT_TRUE(opened) << "a left click on the icon did not open the settings";
    EXPECT_FALSE(shell.trayMenu().menu().isVisible());
    if (opened) {
        shell.windowOpener().settingsWindow()->close();
    }
}

// Latin letters in the interface are of their own widths, also where the desktop's default is
// IPAGothic (its Latin is fixed-width), and Japanese still has a font.
TEST(InterfaceFontChoice, TheInterfaceFontIsProportional) {
    // The application font is shared by the whole process, so it is put back at the end for the
    // tests that follow.
    const QFont before = QApplication::font();
    for (const char* desktopDefault : {"IPAGothic", "IPAゴシック", "DejaVu Sans"}) {
        SCOPED_TRACE(desktopDefault);
        QApplication::setFont(QFont(QString::fromLatin1(desktopDefault)));
        InterfaceFont::useProportionalFont();
        const QFontMetricsF metrics(QApplication::font());
        // A fixed-width font fails here: with both letters 8 wide, 12 is not less than 8. With an
        // i of 4 and a W of 12, 6 is less than 12 and the check passes.
        EXPECT_LT(metrics.horizontalAdvance(QLatin1Char('i')) * 1.5,
                  metrics.horizontalAdvance(QLatin1Char('W')));
        EXPECT_TRUE(metrics.inFontUcs4(U'設'));
        // `QFontInfo` gives the family actually matched, which may differ from the one requested
        // in the `QFont`.
        EXPECT_NE(QFontInfo(QApplication::font()).family(), QStringLiteral("IPAGothic"));
    }
    QApplication::setFont(before);
}

// Every symbol reads on a light panel and on a dark one: its drawn colour keeps at least 3:1 contrast
// (the WCAG ratio of relative luminances) against white and against black.
TEST(TrayIcon, EverySymbolKeepsItsContrastOnLightAndDarkPanels) {
    // Undoes the sRGB curve for each channel, then weights them. The weights sum to 1, so white
    // gives 1 and black 0, the two backgrounds used below.
    const auto luminance = [](QColor colour) {
        const auto channel = [](double c) {
            return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) +
               0.0722 * channel(colour.blueF());
    };
    for (const char* name : {"mic", "waveform", "ellipsis.circle", "arrow.down.circle"}) {
        SCOPED_TRACE(name);
        // ARGB32 stores colour not multiplied by alpha, so the luminance is that of the drawn
        // colour.
        const QImage image = menuIcon(name).pixmap(24, 24).toImage().convertToFormat(QImage::Format_ARGB32);
        // The stroke's own colour: its fully covered pixels.
        std::vector<double> covered;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                if (pixel.alpha() == 255) {
                    covered.push_back(luminance(pixel));
                }
            }
        }
        // Also guards the index below, which would be out of range for an empty vector.
        ASSERT_FALSE(covered.empty());
        std::sort(covered.begin(), covered.end());
        // The median, so a few odd pixels don't decide the result; with four values it takes index
        // 2, the upper middle one.
        const double stroke = covered[covered.size() / 2];
        // Together the two limits admit luminances from 0.10 to 0.30. A stroke of 0.18 gives 1.05
        // / 0.23, about 4.6, on white and 0.23 / 0.05, 4.6, on black.
        EXPECT_GE((1.0 + 0.05) / (stroke + 0.05), 3.0) << "on white";
        EXPECT_GE((stroke + 0.05) / (0.0 + 0.05), 3.0) << "on black";
    }
}

TEST_F(Shell, MenuItemsAndASecondStartGoThroughTheWindowOpener) {
    ApplicationShell shell(rig.model());
    Counter settings(&shell.windowOpener(), &WindowOpener::settingsRequested);
    Counter onboarding(&shell.windowOpener(), &WindowOpener::onboardingRequested);
    QMenu& menu = shell.trayMenu().menu();
    item(menu, QStringLiteral("設定を開く"))->trigger();
    EXPECT_EQ(settings.count(), 1);
    item(menu, QStringLiteral("はじめての設定（許可）"))->trigger();
    EXPECT_EQ(onboarding.count(), 1);
    SettingsWindow* window = shell.windowOpener().settingsWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    window->close();
    // A second start takes the same path as the menu item, hence the same signal and a count of 2.
    shell.reopen();
    EXPECT_EQ(settings.count(), 2);
    EXPECT_EQ(shell.windowOpener().settingsWindow(), window) << "one window, made once and reused";
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Quillet 設定"));
    // The selection is kept across requests and across closing the window.
    shell.windowOpener().showSettings(SettingsSection::history);
    window->close();
    // Called without a section, which must keep the last one; falling back to a default would lose
    // the history choice made before closing.
    shell.windowOpener().showSettings();
    EXPECT_EQ(shell.windowOpener().settingsSection().value(), SettingsSection::history);
    OnboardingWindow* firstRun = shell.windowOpener().onboardingWindow();
    ASSERT_NE(firstRun, nullptr);
    EXPECT_EQ(firstRun->windowTitle(), QStringLiteral("Quillet を使い始める"));
    window->close();
    firstRun->close();
}

TEST(ShellFirstRun, LaunchStartsTheControllerThenOpensTheFirstRunWindowLater) {
    QUILLET_REQUIRE_DISPLAY();
    LogCapture log;
    // The fixture's rig has the first run behind it, so this case builds its own and erases the
    // flag before the model reads it.
    ControllerRig rig({}, std::nullopt, [](World& w) { w.flags.erase("onboardingCompleted"); });
    ASSERT_TRUE(rig.model().showsOnboarding());
    ApplicationShell shell(rig.model());
    EXPECT_FALSE(shell.floatingPanel().panel().isVisible()) << "the bar shows before any dictation";
    Counter started(&shell, &ApplicationShell::started);
    Counter onboarding(&shell.windowOpener(), &WindowOpener::onboardingRequested);
    QElapsedTimer sinceStart;
    // The clock starts on the signal itself, so the time measured below is the gap between start
    // and window, without the wait for the event loop.
    QObject::connect(&shell, &ApplicationShell::started, &shell, [&] { sinceStart.start(); });
    shell.launch();
    // The repeated call must add nothing: one start, one window request and one log line are
    // expected below.
    shell.launch();
    // Nothing has run yet because the work is left to the event loop, which turns inside
    // `waitFor`.
    EXPECT_EQ(started.count(), 0) << "started before the event loop turned";
    ASSERT_TRUE(waitFor([&] { return onboarding.count() == 1; }));
    EXPECT_EQ(started.count(), 1);
    EXPECT_GE(sinceStart.elapsed(), 600);
    EXPECT_EQ(log.count(QStringLiteral("Quillet is running")), 1);
    // Longer than the 600 ms minimum checked above, to give a second window request from the
    // repeated launch time to show up.
    spinFor(800ms);
    EXPECT_EQ(onboarding.count(), 1);
}

TEST_F(Shell, AfterTheFirstRunLaunchOpensNoWindow) {
    ASSERT_FALSE(rig.model().showsOnboarding());
    ApplicationShell shell(rig.model());
    Counter started(&shell, &ApplicationShell::started);
    Counter onboarding(&shell.windowOpener(), &WindowOpener::onboardingRequested);
    shell.launch();
    ASSERT_TRUE(waitFor([&] { return started.count() == 1; }));
    // Absence can be seen only by waiting; 1200 ms is twice the minimum delay checked in the
    // first-run case.
    spinFor(1200ms);
    EXPECT_EQ(onboarding.count(), 0);
}

TEST_F(Shell, MovedAwayStartsNothing) {
    // Taken before the shell exists, so taps the rig made while being built don't count against
    // the launch.
    const int tapsBefore = rig.world().tapsMade;
    ApplicationShell shell(rig.model(), {.movedAway = [] { return true; }});
    Counter started(&shell, &ApplicationShell::started);
    Counter onboarding(&shell.windowOpener(), &WindowOpener::onboardingRequested);
    shell.launch();
    spinFor(1200ms);
    EXPECT_EQ(started.count(), 0);
    EXPECT_EQ(onboarding.count(), 0);
    EXPECT_EQ(rig.world().tapsMade, tapsBefore);
}

} // namespace

namespace {

// An updater whose answers the test sets: a scheduled check that finds an update, the can-check flag.
class ScriptedUpdater final : public SoftwareUpdater {
public:
    // Keeps the address without owning the delegate. This must have been called before
    // `findUpdate`, which uses the pointer unchecked.
    void start(UserDriverDelegate& delegate) override { this->delegate = &delegate; }
    bool automaticallyChecksForUpdates() const override { return automatic; }
    void setAutomaticallyChecksForUpdates(bool enabled) override {
        automatic = enabled;
        // Counts a write even if the value stays the same, which lets a test tell a skipped write
        // from a redundant one.
        ++automaticWrites;
    }
    bool canCheckForUpdates() const override { return canCheck; }
    void checkForUpdates() override { ++userChecks; }

    void setCanCheck(bool value) {
        // Stored before the signal, so a slot that asks `canCheckForUpdates()` gets the new value.
        canCheck = value;
        emit canCheckForUpdatesChanged(value);
    }
    // A scheduled check found an update; the delegate decides whether it is shown now.
    void findUpdate(bool immediateFocus) {
        // The delegate is asked first and then told its own answer, so a false here means the
        // update is left to the gentle reminder.
        const bool shows = delegate->shouldHandleShowingScheduledUpdate(immediateFocus);
        delegate->willHandleShowingUpdate(shows);
    }

    UserDriverDelegate* delegate = nullptr;
    bool automatic = true;
    bool canCheck = false;
    int automaticWrites = 0;
    int userChecks = 0;
};

} // namespace

TEST_F(Shell, UpdateItemsFollowTheGentleReminderCycle) {
    auto owned = std::make_unique<ScriptedUpdater>();
    // Taken before ownership moves into the model; the object stays at its address, so the
    // reference holds as long as the model lives.
    ScriptedUpdater& updater = *owned;
    int activations = 0;
    // Declared before the shell, which receives its address, so it is destroyed after it.
    UpdaterModel model(std::move(owned), [&] { ++activations; });
    ApplicationShell shell(rig.model(), {.updater = &model, .permissions = nullptr, .movedAway = {}});
    TrayMenu& tray = shell.trayMenu();
    EXPECT_FALSE(tray.checkForUpdatesItem()->isEnabled());
    updater.setCanCheck(true);
    ASSERT_TRUE(waitFor([&] { return tray.checkForUpdatesItem()->isEnabled(); }));

    // Found while the user is elsewhere: only the menu says so.
    updater.findUpdate(false);
    EXPECT_TRUE(model.updateWaiting());
    EXPECT_TRUE(tray.installUpdateItem()->isVisible());
    EXPECT_EQ(tray.iconName(), "arrow.down.circle");
    rig.press(0);
    ASSERT_TRUE(waitFor([&] { return rig.model().state() == FlowState::recording(); })) << rig.describe();
    EXPECT_EQ(tray.iconName(), "waveform") << "dictation outranks the update";
    rig.release(1.0);
    ASSERT_TRUE(rig.drain());
    // The waiting update outlives the dictation: its icon returns instead of the plain microphone.
    EXPECT_EQ(tray.iconName(), "arrow.down.circle");

    tray.installUpdateItem()->trigger();
    // Choosing the entry asks the updater for a user check and brings the application forward
    // once; the waiting mark goes when the delegate hears of the user's attention.
    EXPECT_EQ(updater.userChecks, 1);
    EXPECT_EQ(activations, 1);
    updater.delegate->didReceiveUserAttention();
    EXPECT_FALSE(tray.installUpdateItem()->isVisible());
    EXPECT_EQ(tray.iconName(), "mic");

    // Found while Quillet is in front: shown at once, nothing waits.
    updater.findUpdate(true);
    EXPECT_FALSE(model.updateWaiting());
    // Showing at once activates the application again, so the total goes from 1 to 2.
    EXPECT_EQ(activations, 2);
    updater.delegate->willFinishUpdateSession();
    EXPECT_FALSE(model.updateWaiting());

    updater.setCanCheck(false);
    // The item follows the flag in both directions, not just when checking becomes possible.
    ASSERT_TRUE(waitFor([&] { return !tray.checkForUpdatesItem()->isEnabled(); }));
}

TEST(UpdaterModelFlag, TheToggleWritesTheUpdaterOnlyWhenItDiffers) {
    auto owned = std::make_unique<ScriptedUpdater>();
    ScriptedUpdater& updater = *owned;
    UpdaterModel model(std::move(owned));
    EXPECT_TRUE(model.automaticallyChecks());
    model.setAutomaticallyChecks(true);
    // The scripted updater starts with the flag on, so setting it on again is no change. Off and
    // then on differ each time, which gives the total of 2 at the end.
    EXPECT_EQ(updater.automaticWrites, 0);
    model.setAutomaticallyChecks(false);
    EXPECT_FALSE(updater.automatic);
    model.setAutomaticallyChecks(true);
    EXPECT_TRUE(updater.automatic);
    EXPECT_EQ(updater.automaticWrites, 2);
}

} // namespace quillet::test
