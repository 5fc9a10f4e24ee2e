/*
 * Shows the real floating bar on an X11 display and checks it from outside. Tests press and
 * release a key on the ControllerRig, its model changes state, and the FloatingPanelController
 * built on that model shows, moves or hides the bar. XView watches the result over a display
 * connection of its own and injects clicks. The rig's clock is virtual and moves only when told
 * to, while the bar's fade and hide timers and the window manager run in real time. The tests
 * therefore poll with waitFor(), and let events run for a while before they claim that nothing has
 * changed.
 */
#include <chrono>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include <QAccessible>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "dictation/ControllerRig.h"
#include "support/TestSupport.h"
#include "targetapp/TargetAppProcess.h"
#include "targetapp/XTestKeyboard.h"
#include "ui/DesktopNotifications.h"
#include "ui/FloatingBarRules.h"
#include "ui/FloatingBarView.h"
#include "ui/FloatingPanelController.h"
#include "ui/Palette.h"

namespace quillet::test {
namespace {

using namespace std::chrono_literals;

// The display as another client sees it: who is active, who has the keyboard, what is mapped.
class XView {
public:
    // A connection separate from Qt's, so the answers come from the X server and not from Qt's own
    // idea of its windows. It is null when no display can be opened; SetUp() checks isOpen()
    // before anything else is asked.
    XView()
        : m_display(XOpenDisplay(nullptr)) {}
    ~XView() {
        if (m_display) {
            XCloseDisplay(m_display);
        }
    }
    bool isOpen() const { return m_display; }

    Window activeWindow() {
        // The window manager keeps this property on the root window. Without one the result is
        // None.
        const std::optional<std::vector<unsigned long>> value =
            property(DefaultRootWindow(m_display), "_NET_ACTIVE_WINDOW", XA_WINDOW);
        return value && !value->empty() ? value->front() : None;
    }
    Window inputFocus() {
        Window focus = None;
        int revert = 0;
        XGetInputFocus(m_display, &focus, &revert);
        return focus;
    }
    bool isViewable(Window window) {
        XWindowAttributes attributes{};
        // IsViewable also requires all ancestors to be mapped, so a window inside an unmapped
        // frame does not count as shown.
        return XGetWindowAttributes(m_display, window, &attributes) && attributes.map_state == IsViewable;
    }
    std::vector<unsigned long> windowTypes(Window window) {
        return property(window, "_NET_WM_WINDOW_TYPE", XA_ATOM).value_or(std::vector<unsigned long>{});
    }
    std::string windowName(Window window) {
        char* name = nullptr;
        if (window == None || !XFetchName(m_display, window, &name) || !name) {
            return {};
        }
        // The name belongs to Xlib, so it is copied before it is freed.
        std::string text = name;
        XFree(name);
        return text;
    }
    Atom atom(const char* name) { return XInternAtom(m_display, name, False); }
    void click(QPoint at) {
        // Button events carry no position and happen where the pointer is, so the pointer has to
        // move first. It stays there afterwards.
        XTestFakeMotionEvent(m_display, -1, at.x(), at.y(), CurrentTime);
        XTestFakeButtonEvent(m_display, 1, True, CurrentTime);
        XTestFakeButtonEvent(m_display, 1, False, CurrentTime);
        // Xlib collects requests in a buffer; without the flush the click might not be sent while
        // the test waits for it.
        XFlush(m_display);
    }

private:
    std::optional<std::vector<unsigned long>> property(Window window, const char* name, Atom type) {
        Atom actualType = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long remaining = 0;
        unsigned char* data = nullptr;
        // Reads at most 64 items. A property that does not exist leaves data null and gives no
        // value.
        if (XGetWindowProperty(m_display, window, atom(name), 0, 64, False, type, &actualType, &format,
                               &count, &remaining, &data) != Success ||
            !data) {
            return std::nullopt;
        }
        // Xlib hands out 32-bit items as an array of long, which takes eight bytes each on 64-bit
        // Linux, so reading them as 32-bit integers would give wrong values.
        std::vector<unsigned long> values(reinterpret_cast<unsigned long*>(data),
                                          reinterpret_cast<unsigned long*>(data) + count);
        XFree(data);
        return values;
    }

    Display* m_display;
};

// A plain window that counts the presses that reach it, shown without taking the focus.
class ClickCatcher final : public QWidget {
public:
    ClickCatcher()
        : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus) {
        // Together with the window flags this keeps the active window and the focus as they were,
        // which the tests compare before and after.
        setAttribute(Qt::WA_ShowWithoutActivating);
        setAutoFillBackground(true);
        QPalette colours = palette();
        colours.setColor(QPalette::Window, QColor(200, 220, 240));
        setPalette(colours);
    }
    std::vector<QPoint> presses;

protected:
    void mousePressEvent(QMouseEvent* event) override {
        // Kept in screen coordinates, so that a press can be compared directly with the point that
        // was clicked.
        presses.push_back(event->globalPosition().toPoint());
    }
};

class FloatingBarWindow : public ::testing::Test {
protected:
    void SetUp() override {
        QUILLET_REQUIRE_DISPLAY();
        ASSERT_TRUE(x.isOpen());
        m_rig = std::make_unique<ControllerRig>();
        m_panel = std::make_unique<FloatingPanelController>(m_rig->model());
        m_panel->show();
    }
    void TearDown() override {
        // The panel was built on the rig's model, so it has to go before the rig.
        m_panel.reset();
        m_rig.reset();
    }
    ControllerRig& rig() { return *m_rig; }
    FloatingPanelController& panel() { return *m_panel; }
    Window barWindow() { return static_cast<Window>(m_panel->panel().winId()); }
    // Qt calls a window visible as soon as it was told to show it, before the server has mapped
    // it, so both sides are asked.
    bool barShown() { return m_panel->panel().isVisible() && x.isViewable(barWindow()); }
    // The capsule in screen coordinates.
    QRect capsuleOnScreen() { return m_panel->panel().capsule().toRect().translated(m_panel->panel().pos()); }
    // Where the bar will come on the primary screen (the test display has one).
    static QRect expectedPanelArea() {
        const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
        // Uses the bar's own placement rule with one screen and a mouse position in its middle.
        // The list is not empty, so there is an origin to dereference.
        const std::optional<QPoint> origin =
            FloatingBarRules::panelOrigin(available.center(), {{available, available}});
        return QRect(*origin, FloatingBarRules::kPanelSize);
    }

    XView x;

private:
    std::unique_ptr<ControllerRig> m_rig;
    std::unique_ptr<FloatingPanelController> m_panel;
};

TEST_F(FloatingBarWindow, NeverTakesTheFocusAndLetsClicksThrough) {
    TargetAppProcess target(QStringLiteral(QUILLET_TARGETAPP));
    ASSERT_TRUE(target.isReady());
    // The target maps two windows and a window manager that has only just started may activate the later
    // one: ask until its main window is active and stays so for a moment.
    ASSERT_TRUE(waitFor([&] {
        // A focus value of None or PointerRoot is not a window: the keyboard would then have no
        // fixed owner to compare with later.
        if (!target.focus("line") || x.windowName(x.activeWindow()) != "Quillet Target" ||
            x.inputFocus() <= PointerRoot) {
            return false;
        }
        // The same window has to be active again after 300 ms, otherwise the whole check is
        // repeated.
        const Window settled = x.activeWindow();
        spinFor(300ms);
        return x.activeWindow() == settled;
    })) << x.windowName(x.activeWindow());
    const Window active = x.activeWindow();
    const Window focus = x.inputFocus();

    ClickCatcher below;
    // Reaches 20 pixels beyond the bar on every side and is shown first, so the bar opens on top
    // of it.
    below.setGeometry(expectedPanelArea().adjusted(-20, -20, 20, 20));
    below.show();
    ASSERT_TRUE(waitFor([&] { return below.windowHandle() && below.windowHandle()->isExposed(); }));

    rig().press(0);
    ASSERT_TRUE(waitFor([&] { return barShown(); })) << rig().describe();
    EXPECT_EQ(panel().panel().pos(), expectedPanelArea().topLeft());
    const std::vector<unsigned long> types = x.windowTypes(barWindow());
    // Stops the test here, because front() must not be called on an empty vector.
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.front(), x.atom("_NET_WM_WINDOW_TYPE_NOTIFICATION"));
    // Let the window manager and Qt act on the new window before looking at the focus.
    processEventsFor(300ms);
    EXPECT_EQ(x.activeWindow(), active);
    EXPECT_EQ(x.inputFocus(), focus);

    // The keyboard still types into the target.
    XTestKeyboard keyboard;
    ASSERT_TRUE(keyboard.press("q") && keyboard.release("q"));
    // The keystroke goes through the X server into another process, so the field is asked again
    // until the letter arrives. A command that fails counts as an empty text.
    ASSERT_TRUE(waitFor([&] { return target.text("line").value_or("").find('q') != std::string::npos; }));

    // A click on the capsule lands in the window below it.
    const QPoint middle = capsuleOnScreen().center();
    x.click(middle);
    ASSERT_TRUE(waitFor([&] { return !below.presses.empty(); })) << "the click did not go through the bar";
    EXPECT_EQ(below.presses.front(), middle);
    // A click can activate a window with some delay, so the focus is compared only after a pause.
    processEventsFor(200ms);
    EXPECT_EQ(x.activeWindow(), active);
    EXPECT_EQ(x.inputFocus(), focus);

    rig().release(1.0);
    ASSERT_TRUE(rig().drain()) << rig().describe();
    EXPECT_TRUE(waitFor([&] { return !panel().panel().isVisible() && !x.isViewable(barWindow()); }));
    EXPECT_FALSE(panel().panel().animating()) << "a hidden bar keeps its animation timer running";
    EXPECT_EQ(x.activeWindow(), active);
}

TEST_F(FloatingBarWindow, SuccessHidesAfterASecondUnlessANewDictationStarts) {
    EXPECT_FALSE(panel().panel().isVisible()) << "the bar shows before any dictation";
    rig().press(0);
    ASSERT_TRUE(waitFor([&] { return rig().model().state() == FlowState::recording() && barShown(); }));
    EXPECT_TRUE(panel().panel().animating());
    QElapsedTimer sinceSuccess;
    QObject::connect(&rig().model(), &AppModel::stateChanged, &panel(), [&] {
        // isValid() is false until the timer has been started, so only the first success starts it
        // and later ones leave the measurement alone.
        if (rig().model().state().isSuccess() && !sinceSuccess.isValid()) {
            sinceSuccess.start();
        }
    });
    rig().release(1.0);
    // Virtual time stands still, so the controller stays in success until the test moves on.
    ASSERT_TRUE(waitFor([&] { return rig().model().state().isSuccess(); })) << rig().describe();
    ASSERT_TRUE(panel().hidePending());
    EXPECT_TRUE(panel().panel().isVisible());
    ASSERT_TRUE(waitFor([&] { return !panel().panel().isVisible(); }));
    // 1.0 s of display and the 0.25 s fade: timers never fire early.
    EXPECT_GE(sinceSuccess.elapsed(), 1000 + 250);
    ASSERT_TRUE(rig().drain());

    // A failure, then a new dictation before its 2.5 s are up: the hide is cancelled and the bar stays
    // where it is.
    {
        // The lock ends with the block, before the key press makes the controller start the
        // microphone.
        std::lock_guard guard(rig().world().mutex);
        rig().world().microphoneStartFailure = "マイクが使えません";
    }
    rig().press(2.0);
    ASSERT_TRUE(waitFor([&] { return rig().model().state().isFailure() && barShown(); })) << rig().describe();
    rig().release(2.5);
    const QPoint shownAt = panel().panel().pos();
    // A hide has to be waiting here, otherwise the check after the next press would prove nothing.
    ASSERT_TRUE(panel().hidePending());
    {
        std::lock_guard guard(rig().world().mutex);
        rig().world().microphoneStartFailure.reset();
    }
    rig().press(3.0);
    ASSERT_TRUE(waitFor([&] { return rig().model().state() == FlowState::recording(); })) << rig().describe();
    EXPECT_FALSE(panel().hidePending());
    // Longer than the 2.5 s of the failure and the 0.25 s fade together, so a hide that was not
    // cancelled would have finished by now.
    spinFor(3000ms);
    EXPECT_TRUE(barShown()) << "the failure's hide still ran";
    // The new dictation takes over the visible bar where it is instead of placing it again.
    EXPECT_EQ(panel().panel().pos(), shownAt);
    rig().release(4.0);
    ASSERT_TRUE(rig().drain());
    EXPECT_TRUE(waitFor([&] { return !panel().panel().isVisible(); }));
}

TEST_F(FloatingBarWindow, OpaqueCapsuleWithoutCornersWhenNothingComposites) {
    const QRect area = expectedPanelArea();
    // A light window behind the bar, so that a dark corner would show against it.
    ClickCatcher behind;
    behind.setGeometry(area.adjusted(-20, -20, 20, 20));
    behind.show();
    ASSERT_TRUE(waitFor([&] { return behind.windowHandle() && behind.windowHandle()->isExposed(); }));
    processEventsFor(100ms);
    // Taken before the bar appears, as the reference for the pixels around the capsule. It is read
    // with screen coordinates below, which fits a primary screen that starts at 0,0 and has a
    // scale of 1.
    const QImage before = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    rig().press(0);
    // Waits for the end of the fade-in, so that the colours are compared at full strength.
    ASSERT_TRUE(waitFor([&] { return barShown() && panel().alpha() > 0.99; }));
    ASSERT_TRUE(panel().panel().opaqueCapsule()) << "the test display runs no compositing manager";
    const QRect capsule = capsuleOnScreen();
    EXPECT_EQ(capsule.height(), 44);
    EXPECT_GE(capsule.width(), 180);
    EXPECT_TRUE(area.contains(capsule));
    // The screen shows the capsule once it has painted.
    const auto screenPixel = [](QPoint at) {
        // Reads from the screen and not from the widget, so the pixel includes what lies behind
        // the bar.
        return QGuiApplication::primaryScreen()
            ->grabWindow(0, at.x(), at.y(), 1, 1)
            .toImage()
            .pixelColor(0, 0);
    };
    // Six pixels from the right end at half height lies within the rounded end but in the padding
    // of 20 after the text, so nothing but the background is painted there.
    const QPoint inside(capsule.right() - 6, capsule.center().y());
    ASSERT_TRUE(waitFor([&] { return screenPixel(inside).rgb() == Wa::sumi().rgb(); }))
        << screenPixel(inside).name().toStdString();
    // The border: issen at 0.18 over sumi, one pixel inside the top edge.
    const QColor border = screenPixel(QPoint(capsule.center().x(), capsule.top()));
    // The red channel is 37.7 + 44.1, about 82, against 46 for the plain background, so a missing
    // border fails in spite of the tolerance of 4.
    EXPECT_NEAR(border.red(), 46 * 0.82 + 245 * 0.18, 4);
    EXPECT_NEAR(border.green(), 42 * 0.82 + 177 * 0.18, 4);
    EXPECT_NEAR(border.blue(), 43 * 0.82 + 170 * 0.18, 4);
    // Outside the rounded ends, within the window: what was there before, not a dark corner.
    for (const QPoint corner : {capsule.topLeft() + QPoint(1, 1), capsule.bottomRight() - QPoint(1, 1),
                                area.topLeft() + QPoint(2, 2)}) {
        EXPECT_EQ(screenPixel(corner).rgb(), before.pixelColor(corner).rgb())
            << corner.x() << "," << corner.y();
    }
    // Optional: with a file path in this variable, a picture of the whole screen is written there.
    // The result of the test does not depend on it.
    if (const char* path = std::getenv("QUILLET_UI_SCREENSHOT")) {
        QProcess::execute(QStringLiteral("import"),
                          {QStringLiteral("-window"), QStringLiteral("root"), QString::fromLocal8Bit(path)});
    }
    rig().release(1.0);
    ASSERT_TRUE(rig().drain());
}

// A desktop notification server as small as the protocol allows: it keeps the bodies it is sent.
class NotificationServer final : public QDBusVirtualObject {
public:
    std::vector<QString> bodies;

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        // Notify has eight arguments, of which the fifth, index 4, is the body. For other calls
        // false tells Qt that the message was not handled.
        if (message.member() != QLatin1String("Notify") || message.arguments().size() != 8) {
            return false;
        }
        bodies.push_back(message.arguments().at(4).toString());
        // The caller expects the id of the notification. The count after adding the body serves as
        // one: it starts at 1, and 0 is not a valid id.
        connection.send(message.createReply(QVariantList{QVariant::fromValue(uint(bodies.size()))}));
        return true;
    }
    QString introspect(const QString&) const override { return {}; }
};

// The accessibility events a screen reader would be sent, as Qt hands them to the platform.
std::vector<std::pair<QObject*, QAccessible::Event>> g_accessibilityEvents;
// Qt takes a plain function pointer here, which cannot capture anything, so the events go to a
// global list. Object and type are copied because the event itself need not outlive the call.
void recordAccessibilityEvent(QAccessibleEvent* event) {
    g_accessibilityEvents.emplace_back(event->object(), event->type());
}

TEST_F(FloatingBarWindow, AMessageTooLongForTheBarKeepsItsBeginningAndGoesToTheDesktop) {
    const std::string longMessage = "言語モデルが設定されていません。llama-server か Ollama を起動して、"
                                    "~/.config/Quillet/Quillet.conf の[languageModel]に指定してください。";
    std::vector<QString> notified;
    QString shown; // what the bar showed of the last failure
    bool whole = false;
    QObject::connect(&panel(), &FloatingPanelController::messageNotified, &panel(),
                     [&](const QString& message) { notified.push_back(message); });
    // Runs one whole failure, from the key press until the model is idle again, so that calls can
    // follow each other. The times given have to increase from call to call.
    const auto fail = [&](const std::string& message, double at) {
        {
            std::lock_guard guard(rig().world().mutex);
            rig().world().microphoneStartFailure = message;
        }
        rig().press(at);
        EXPECT_TRUE(waitFor([&] { return rig().model().state() == FlowState::failure(message); }))
            << rig().describe();
        // Read while the failure is still on display; once the model is idle the message is gone.
        shown = panel().panel().shownMessage();
        whole = panel().panel().showsWholeMessage();
        rig().release(at + 0.5);
        // Moves the virtual clock past the display time, so the state ends without a real wait.
        rig().clock().advance(AppModel::kFailureDisplay);
        EXPECT_TRUE(waitFor([&] { return rig().model().state() == FlowState::idle(); }));
    };

    // Without a server nothing is sent, and the bar still shows the beginning.
    const bool desktopHasServer = panel().notifications().serverAvailable();
    // On a desktop with a notification server of its own this part is left out, as it could not
    // show what happens without one.
    if (!desktopHasServer) {
        fail(longMessage, 0);
        EXPECT_TRUE(notified.empty());
    }

    NotificationServer server;
    // A connection with its own name is a separate client on the bus, so the panel meets the
    // server as it would one in another process.
    QDBusConnection serverBus =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("notification-server"));
    ASSERT_TRUE(serverBus.isConnected());
    // The object is registered before the service name, because a client may call as soon as it
    // sees the name.
    ASSERT_TRUE(serverBus.registerVirtualObject(QStringLiteral("/org/freedesktop/Notifications"), &server));
    ASSERT_TRUE(serverBus.registerService(DesktopNotifications::kService));
    // The panel learns of the new service through the event loop; a failure before that would not
    // be sent.
    ASSERT_TRUE(waitFor([&] { return panel().notifications().serverAvailable(); }));

    QAccessible::installUpdateHandler(recordAccessibilityEvent);
    g_accessibilityEvents.clear();
    fail(longMessage, 2.0);
    QAccessible::installUpdateHandler(nullptr);
    EXPECT_TRUE(shown.startsWith(QStringLiteral("言語モデルが設定されていません。"))) << shown.toStdString();
    // U+2026 is the ellipsis. At the end of the text it shows that the tail was cut and not the
    // beginning.
    EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
    EXPECT_FALSE(whole);
    ASSERT_TRUE(waitFor([&] { return !server.bodies.empty(); }));
    // The desktop gets the complete message, not the shortened text of the bar.
    EXPECT_EQ(server.bodies.front(), QString::fromStdString(longMessage));
    EXPECT_EQ(notified, std::vector<QString>{QString::fromStdString(longMessage)});

    // Screen readers are told of each state: the bar is a named notification on the accessibility bus.
    const auto nameChanges =
        std::count_if(g_accessibilityEvents.begin(), g_accessibilityEvents.end(), [&](const auto& event) {
            // Other objects may report events as well, so only name changes of the bar itself are
            // counted.
            return event.first == &panel().panel() && event.second == QAccessible::NameChanged;
        });
    EXPECT_GE(nameChanges, 3) << "starting, the failure, idle";
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&panel().panel());
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::Notification);
    EXPECT_EQ(accessible->text(QAccessible::Name).toStdString(), "Quillet: 待機中");

    // A message that fits is not sent.
    fail("マイクが使えません", 4.0);
    EXPECT_TRUE(whole);
    EXPECT_EQ(shown, QStringLiteral("マイクが使えません"));
    // Gives a wrongly sent notification time to arrive before the counts are compared.
    processEventsFor(200ms);
    EXPECT_EQ(server.bodies.size(), 1u);
    EXPECT_EQ(notified.size(), 1u);

    // Taken down in reverse order, the name first, so that no new caller finds the service while
    // its object is going away.
    serverBus.unregisterService(DesktopNotifications::kService);
    serverBus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
    QDBusConnection::disconnectFromBus(QStringLiteral("notification-server"));
    ASSERT_TRUE(rig().drain());
}

} // namespace
} // namespace quillet::test
