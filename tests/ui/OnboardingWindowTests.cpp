/*
 * Shows the onboarding window on a display and checks its permission rows, its repeated readings,
 * its check of the dictation key and how it closes. Helpers find widgets by accessible name or
 * object name, so the Japanese labels are part of what is tested. One test reads the Linux
 * permissions over a private accessibility bus; others use ScriptedPermissions, which can stall a
 * reading and records what was asked. ControllerRig supplies the model and a world that records
 * effects, and it is declared before the windows so that it outlives them. Readings arrive from
 * outside the test's thread, so the tests wait for their result before asserting on it.
 */
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QPushButton>

#include "ApplicationShell.h"
#include "WindowOpener.h"
#include "dictation/ControllerRig.h"
#include "permissions/PrivateAccessibilityBus.h"
#include "platform/linux/permissions/PermissionsLinux.h"
#include "support/TestSupport.h"
#include "ui/OnboardingWindow.h"
#include "ui/SettingsWindow.h"
#include "ui/UpdateWindow.h"

namespace quillet::test {
namespace {

using namespace std::chrono_literals;
using platform::PermissionPane;
using platform::PermissionReading;

// The first descendant of type Widget whose accessible name matches exactly, or null. Hidden
// widgets are found too, which is what lets showsGranted() and showsRequest() confirm that the
// other half of a row is not shown.
template <typename Widget> Widget* named(QWidget& window, const QString& accessibleName) {
    for (Widget* widget : window.findChildren<Widget*>()) {
        if (widget->accessibleName() == accessibleName) {
            return widget;
        }
    }
    return nullptr;
}

QPushButton* button(QWidget& window, const QString& accessibleName) {
    return named<QPushButton>(window, accessibleName);
}

// Looks up by object name, unlike the helpers above. A missing label reads as an empty string, so
// a comparison with the expected text fails as an ordinary expectation instead of dereferencing
// null.
QString shownText(QWidget& window, const char* objectName) {
    auto* label = window.findChild<QLabel*>(QString::fromLatin1(objectName));
    return label ? label->text() : QString();
}

// The row of `title` shows 許可済み (and no button), or 許可する (and no 許可済み).
bool showsGranted(QWidget& window, const QString& title) {
    // The label and the button both have to exist; a row's state is told by which of the two is
    // visible.
    QLabel* granted = named<QLabel>(window, title + QStringLiteral(" 許可済み"));
    QPushButton* request = button(window, title + QStringLiteral(" 許可する"));
    return granted && request && granted->isVisible() && !request->isVisible();
}
// Not the negation of showsGranted(): both return false when the row is missing or the window is
// hidden, because isVisible() also needs the ancestors to be visible. A test waiting for one state
// should name that state, not deny the other.
bool showsRequest(QWidget& window, const QString& title) {
    QLabel* granted = named<QLabel>(window, title + QStringLiteral(" 許可済み"));
    QPushButton* request = button(window, title + QStringLiteral(" 許可する"));
    return granted && request && !granted->isVisible() && request->isVisible();
}

// Speech platform whose asset check returns without an error, so that the 音声認識 row can turn
// granted. It hands out no analyzer, as the permission test recognizes nothing.
class ReadySpeech final : public platform::SpeechPlatform {
public:
    void checkAssets(const std::string&) override {}
    std::unique_ptr<platform::SpeechAnalyzer> makeAnalyzer(const std::string&) override { return nullptr; }
};

// Permissions whose reading the test sets and can hold, recording what the window asks of them.
class ScriptedPermissions final : public platform::Permissions {
public:
    // Counts the call before blocking, so reads() already includes a reading that hangs. The
    // window has to call this away from the test's thread: a held reading on that thread would
    // block the very code that releases it.
    PermissionReading read(const std::string&) override {
        std::unique_lock guard(m_mutex);
        ++m_reads;
        // The wait gives up the mutex while it sleeps, so hold() and reads() still work during a
        // stuck reading. With m_holding false it returns at once.
        m_changed.wait(guard, [this] { return !m_holding; });
        return m_reading;
    }
    void request(PermissionPane pane) override {
        std::lock_guard guard(m_mutex);
        m_requests.push_back(pane);
    }
    // False reports that no page could be opened, which is the answer that makes the window show
    // its notice.
    bool openSettings(PermissionPane pane) override {
        std::lock_guard guard(m_mutex);
        m_pages.push_back(pane);
        return false;
    }

    // Call with true before the window is shown to catch its first reading. Passing false wakes
    // whatever is blocked in read(); passing true also notifies, but the predicate there keeps the
    // readers asleep.
    void hold(bool holding) {
        std::lock_guard guard(m_mutex);
        m_holding = holding;
        m_changed.notify_all();
    }
    int reads() {
        std::lock_guard guard(m_mutex);
        return m_reads;
    }
    // Returns a copy made under the lock, so the test can compare it while the window may be
    // adding to the list.
    std::vector<PermissionPane> requests() {
        std::lock_guard guard(m_mutex);
        return m_requests;
    }
    std::vector<PermissionPane> pages() {
        std::lock_guard guard(m_mutex);
        return m_pages;
    }

private:
    // Guards the fields below, which the test's thread and the reading thread both touch.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Handed out as default-constructed; the tests rely on this leaving the microphone row at
    // 許可する.
    PermissionReading m_reading;
    bool m_holding = false;
    int m_reads = 0;
    std::vector<PermissionPane> m_requests;
    std::vector<PermissionPane> m_pages;
};

// Gives each test its own rig. The rig is a member, so the windows and permissions that a test
// body creates are gone before it is destroyed.
class Onboarding : public ::testing::Test {
protected:
    void SetUp() override { QUILLET_REQUIRE_DISPLAY(); }
    ControllerRig rig;
};

TEST_F(Onboarding, ARowTurnsGrantedAboutASecondAfterAccessibilityIsSwitchedOn) {
    PrivateAccessibilityBus bus;
    ASSERT_TRUE(bus.running());
    ReadySpeech speech;
    // The address is that of the private bus, so the test flips a switch of its own and not the
    // one of the session it runs in. Bus, speech, permissions and window are declared in this
    // order so that each outlives what was built from it.
    platform::PermissionsLinux permissions(speech, {.audioServer = {}, .accessibilityBus = bus.address()});
    OnboardingWindow window(rig.model(), permissions);
    window.show();
    const QString accessibility = QStringLiteral("アクセシビリティ");
    // The first reading: the recognizer check passes, the switch is off.
    ASSERT_TRUE(waitFor([&] { return showsGranted(window, QStringLiteral("音声認識")); }));
    EXPECT_TRUE(showsRequest(window, accessibility));

    // Switched on elsewhere: the row follows without anything done in the window.
    bus.setEnabled(true);
    // The time is printed and not asserted, since it depends on the machine's load; the wait's own
    // limit is what fails the test.
    QElapsedTimer sinceSwitch;
    sinceSwitch.start();
    ASSERT_TRUE(waitFor([&] { return showsGranted(window, accessibility); }));
    std::cout << "accessibility row granted " << sinceSwitch.elapsed() << " ms after the switch\n";
    EXPECT_TRUE(window.reading().status.ax);
    EXPECT_NE(window.reading().note(PermissionPane::accessibility).find("起動し直す"), std::string::npos)
        << "the row says that applications started before need a restart";

    // Off again, then on through the row's own button.
    bus.setEnabled(false);
    ASSERT_TRUE(waitFor([&] { return showsRequest(window, accessibility); }));
    button(window, accessibility + QStringLiteral(" 許可する"))->click();
    ASSERT_TRUE(waitFor([&] { return showsGranted(window, accessibility); }));
    // Shows that the row's button switched the bus itself on, and did not just change what the row
    // displays.
    EXPECT_TRUE(bus.enabled());
    window.close();
}

TEST_F(Onboarding, ReadsOnlyWhileShownAndNeverPilesUpBehindAStuckReading) {
    ScriptedPermissions permissions;
    // Held before the window exists, so that the very first reading is the one that hangs.
    permissions.hold(true);
    OnboardingWindow window(rig.model(), permissions);
    window.show();
    EXPECT_TRUE(window.refreshing());
    ASSERT_TRUE(waitFor([&] { return permissions.reads() == 1; }));
    // Three ticks pass while the first reading hangs: none of them starts another.
    spinFor(3500ms);
    // A second reading would block as well, but it would still raise the count on entering read(),
    // so 1 proves that none was started.
    EXPECT_EQ(permissions.reads(), 1);
    int applied = 0;
    QObject::connect(&window, &OnboardingWindow::readingApplied, [&] { ++applied; });
    permissions.hold(false);
    // The first application is the reading that was held; the second can only come from one
    // started afterwards, which shows that the stall did not end the cycle.
    ASSERT_TRUE(waitFor([&] { return applied >= 2; })) << "the ticks read again once it answered";

    window.hide();
    EXPECT_FALSE(window.refreshing());
    ASSERT_TRUE(waitFor([&] { return !window.readingOut(); })) << "a reading already out lands";
    // Taken after the reading already out has landed; taken earlier, a reading begun before hide()
    // could still raise the count and fail the check below.
    const int readsWhenHidden = permissions.reads();
    spinFor(2500ms);
    EXPECT_EQ(permissions.reads(), readsWhenHidden) << "no reading while hidden";
    window.show();
    // Greater than, not one more: further ticks may follow the reading that showing starts.
    EXPECT_TRUE(waitFor([&] { return permissions.reads() > readsWhenHidden; })) << "showing reads at once";
    window.close();
}

TEST_F(Onboarding, RequestOpensTheSettingsPageLaterOrSaysThereIsNone) {
    ScriptedPermissions permissions;
    OnboardingWindow window(rig.model(), permissions);
    window.show();
    QPushButton* microphone = button(window, QStringLiteral("マイク 許可する"));
    ASSERT_NE(microphone, nullptr);
    // The row starts to offer its button once the first reading has been applied, so the click has
    // to wait for that.
    ASSERT_TRUE(waitFor([&] { return microphone->isVisible(); }));
    QElapsedTimer sinceClick;
    sinceClick.start();
    microphone->click();
    // No events run between the click and these two checks, so the request must be made inside the
    // click and the page must be left for later.
    EXPECT_EQ(permissions.requests(), std::vector<PermissionPane>{PermissionPane::microphone});
    EXPECT_TRUE(permissions.pages().empty());
    ASSERT_TRUE(waitFor([&] { return !permissions.pages().empty(); }));
    // A lower bound alone, as a loaded machine may take longer. The clock starts before the click,
    // so the measured time cannot come out shorter than the window's delay.
    EXPECT_GE(sinceClick.elapsed(), 750);
    EXPECT_EQ(permissions.pages(), std::vector<PermissionPane>{PermissionPane::microphone});
    // This desktop has no page: the window says so.
    auto* notice = window.findChild<QLabel*>(QStringLiteral("notice"));
    ASSERT_NE(notice, nullptr);
    // Checked without another wait: the notice has to appear in the same turn as the
    // openSettings() call that returned false.
    EXPECT_TRUE(notice->isVisible());
    EXPECT_FALSE(notice->text().isEmpty());

    button(window, QStringLiteral("システム設定を開く"))->click();
    EXPECT_EQ(permissions.pages().back(), PermissionPane::accessibility) << "at once";
    button(window, QStringLiteral("権限を確認"))->click();
    EXPECT_EQ(permissions.requests().back(), PermissionPane::accessibility);
    window.close();
}

TEST(OnboardingFirstRun, DoneRecordsCompletionWithRowsMissingAndClosesTheWindow) {
    QUILLET_REQUIRE_DISPLAY();
    // Removes the completion flag from the rig's world, which makes showsOnboarding() true and so
    // this a first run.
    ControllerRig rig({}, std::nullopt, [](World& w) { w.flags.erase("onboardingCompleted"); });
    ASSERT_TRUE(rig.model().showsOnboarding());
    ApplicationShell shell(rig.model()); // its stand-in permissions find nothing granted
    shell.windowOpener().showOnboarding();
    OnboardingWindow* window = shell.windowOpener().onboardingWindow();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(waitFor([&] { return showsRequest(*window, QStringLiteral("マイク")); }));
    // An unnamed button could not be found by assistive technology, nor by button() above; its
    // visible text is printed to identify it.
    for (QPushButton* control : window->findChildren<QPushButton*>()) {
        EXPECT_FALSE(control->accessibleName().isEmpty()) << control->text().toStdString();
    }
    EXPECT_EQ(window->width(), 560);

    button(*window, QStringLiteral("完了"))->click();
    // 完了 is not held back by missing permissions: the microphone row still asks at this point.
    EXPECT_TRUE(rig.world().flags["onboardingCompleted"]);
    EXPECT_FALSE(rig.model().showsOnboarding());
    EXPECT_FALSE(window->isVisible()) << "完了 leaves the window open";
    EXPECT_FALSE(window->refreshing());
    shell.windowOpener().showOnboarding();
    // Closing hides the window and keeps the object, so the pointer taken before stays valid and
    // showing it again starts the readings again.
    EXPECT_EQ(shell.windowOpener().onboardingWindow(), window) << "the same window again";
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->refreshing());
    window->close();
}

TEST_F(Onboarding, KeyCheckSeesTheKeyAndOffersAnotherWhenItNeverArrives) {
    rig.model().applyHotkeyChange(); // the listener, as start() installs it
    ScriptedPermissions permissions;
    OnboardingWindow window(rig.model(), permissions);
    int applied = 0;
    auto* offer = window.findChild<QPushButton*>(QStringLiteral("keyOffer"));
    QPushButton* done = button(window, QStringLiteral("完了"));
    ASSERT_NE(offer, nullptr);
    ASSERT_NE(done, nullptr);
    // Any reading may change the rows' texts and so the window's height (an asset's state can arrive
    // late on a loaded machine): the layout the offer is compared with is the one of the last reading
    // before it appeared.
    QRect doneBefore;
    int heightBefore = 0;
    QObject::connect(&window, &OnboardingWindow::readingApplied, [&] {
        ++applied;
        // Freezes the baseline once the offer is up. Measuring again would compare the changed
        // layout with itself.
        if (offer->isVisible())
            return;
        // Applies a pending layout now; otherwise the geometry could still be the one from before
        // the new texts.
        window.layout()->activate();
        // Mapped to window coordinates, since a position relative to the button's parent would not
        // show the parent itself moving.
        doneBefore = QRect(done->mapTo(&window, QPoint(0, 0)), done->size());
        heightBefore = window.height();
    });
    window.show();
    window.activateWindow();
    ASSERT_TRUE(waitFor([&] { return window.isActiveWindow(); }));
    ASSERT_TRUE(waitFor([&] { return applied > 0; }));
    EXPECT_TRUE(shownText(window, "keyPrompt").contains(QStringLiteral("右 Control")));
    EXPECT_EQ(shownText(window, "keyState"), QStringLiteral("まだ検知していません。"));
    EXPECT_FALSE(offer->isVisible()) << "the user is given time to press it first";

    // The key never comes: another is offered, one click away, and nothing else in the window moves.
    ASSERT_TRUE(waitFor([&] { return offer->isVisible(); }, 20s));
    window.layout()->activate();
    // rightOption is the key that this desktop's prompt calls 右 Alt, as checked after the click.
    EXPECT_EQ(window.alternativeKey(), HotkeyChoice::rightOption);
    // The offer must take room that was already set aside; a button moving just then could make a
    // click land on the wrong one.
    EXPECT_EQ(QRect(done->mapTo(&window, QPoint(0, 0)), done->size()), doneBefore);
    EXPECT_EQ(window.height(), heightBefore);
    const int tapsBefore = rig.world().tapsMade;
    offer->click();
    EXPECT_EQ(rig.model().settings().hotkey, HotkeyChoice::rightOption);
    EXPECT_GT(rig.world().tapsMade, tapsBefore) << "the listener was restarted with the new key";
    EXPECT_TRUE(shownText(window, "keyPrompt").contains(QStringLiteral("右 Alt")));
    EXPECT_FALSE(offer->isVisible()) << "the new key is checked afresh";

    // The new key arrives through the tap; pressed for the check, it starts no dictation.
    rig.press(0);
    ASSERT_TRUE(waitFor([&] { return window.keySeen(); }));
    EXPECT_EQ(shownText(window, "keyState"), QStringLiteral("押されています。"));
    rig.release(1.0);
    ASSERT_TRUE(waitFor([&] {
        return shownText(window, "keyState") == QStringLiteral("検知しました。このキーで録音できます。");
    }));
    // Draining first lets pending work finish, so the empty list of states means that no dictation
    // began and not that it had yet to begin.
    ASSERT_TRUE(rig.drain()) << rig.describe();
    EXPECT_TRUE(rig.states().empty()) << "the key check started a dictation";
    EXPECT_FALSE(offer->isVisible());

    // Once the window is gone the key dictates again.
    window.close();
    rig.press(2.0);
    ASSERT_TRUE(waitFor([&] { return rig.model().state() == FlowState::recording(); })) << rig.describe();
    rig.release(3.0);
    ASSERT_TRUE(rig.drain()) << rig.describe();
}

// Right Control first; right Alt only where the layout keeps it Alt (on Japanese and European layouts
// it is AltGr, a key that types); never the key already chosen.
TEST_F(Onboarding, OffersOnlyKeysThatAreThemselvesInTheLayout) {
    struct Row {
        HotkeyChoice chosen;
        bool rightAltIsAltGr;
        HotkeyChoice offered;
    };
    // Traced for the fourth row: right Control is already chosen, right Alt types as AltGr, so
    // right Shift is offered. With AltGr off, the third row stops one step earlier, at right Alt.
    const Row rows[] = {
        {HotkeyChoice::function, false, HotkeyChoice::rightControl},
        {HotkeyChoice::function, true, HotkeyChoice::rightControl},
        {HotkeyChoice::rightControl, false, HotkeyChoice::rightOption},
        {HotkeyChoice::rightControl, true, HotkeyChoice::rightShift},
        {HotkeyChoice::rightOption, false, HotkeyChoice::rightControl},
    };
    rig.model().applyHotkeyChange();
    ScriptedPermissions permissions;
    OnboardingWindow window(rig.model(), permissions);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.chosen.label() + (row.rightAltIsAltGr ? " AltGr" : ""));
        rig.world().rightAltIsAltGr = row.rightAltIsAltGr;
        rig.model().updateSettings([&](WordloomSettings& settings) { settings.hotkey = row.chosen; });
        // The world and the settings change between rows while the same window stays hidden, so
        // alternativeKey() has to work from their current values and not from something kept at
        // construction.
        EXPECT_EQ(window.alternativeKey(), row.offered);
    }
}

// Escape closes each of Quillet's windows, from whichever control has the focus.
TEST(QuilletWindows, EscapeCloses) {
    QUILLET_REQUIRE_DISPLAY();
    ControllerRig rig;
    ApplicationShell shell(rig.model());
    UpdateWindow update;
    // Functions, not windows, so that each one is opened in its own turn and can become the active
    // window.
    const std::vector<std::pair<const char*, std::function<QWidget*()>>> windows = {
        {"first run",
         [&] {
             shell.windowOpener().showOnboarding();
             return static_cast<QWidget*>(shell.windowOpener().onboardingWindow());
         }},
        {"settings",
         [&] {
             shell.windowOpener().showSettings();
             return static_cast<QWidget*>(shell.windowOpener().settingsWindow());
         }},
        {"update",
         [&] {
             update.showUpToDate("1.0");
             return static_cast<QWidget*>(&update);
         }},
    };
    for (const auto& [name, open] : windows) {
        SCOPED_TRACE(name);
        QWidget* window = open();
        ASSERT_NE(window, nullptr);
        window->activateWindow();
        ASSERT_TRUE(waitFor([&] { return window->isActiveWindow(); }));
        // With no focused control the window itself gets the key.
        QWidget* focused = window->focusWidget() ? window->focusWidget() : window;
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_Escape, Qt::NoModifier);
        // Qt passes an ignored key event on to the parent widgets, so this fails if the focused
        // control swallows Escape before the window sees it.
        QCoreApplication::sendEvent(focused, &press);
        QCoreApplication::sendEvent(focused, &release);
        EXPECT_TRUE(waitFor([&] { return !window->isVisible(); }));
    }
}

} // namespace
} // namespace quillet::test
