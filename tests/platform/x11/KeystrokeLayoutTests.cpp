#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>

#include "platform/linux/x11/InjectedKeyLedger.h"
#include "platform/linux/x11/KeystrokeSynthesizerX11.h"
#include "platform/linux/x11/XSupport.h"
#include "support/TestSupport.h"
#include "targetapp/TargetAppProcess.h"

// Xlib last: its macros (Bool, Status) break Qt headers.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace quillet;
using namespace std::chrono_literals;

namespace {

std::optional<QString> run(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral("setxkbmap"), arguments);
    if (!process.waitForFinished(20000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        return std::nullopt;
    }
    return QString::fromUtf8(process.readAllStandardOutput());
}

// The display's keyboard layout for one test, put back as it was afterwards.
class KeyboardLayout {
public:
    KeyboardLayout() {
        const auto query = run({QStringLiteral("-query")});
        if (!query) {
            return;
        }
        for (const QString& line : query->split('\n')) {
            const auto colon = line.indexOf(':');
            if (colon < 0)
                continue;
            const QString key = line.left(colon).trimmed();
            const QString value = line.mid(colon + 1).trimmed();
            if (key == "rules" || key == "model" || key == "layout" || key == "variant")
                m_restore << '-' + key << value;
            else if (key == "options")
                m_options = value;
        }
        m_restore << QStringLiteral("-option") << QString(); // clear, then the saved options
        if (!m_options.isEmpty())
            m_restore << QStringLiteral("-option") << m_options;
    }
    ~KeyboardLayout() {
        if (m_display) {
            XkbLockGroup(m_display, XkbUseCoreKbd, 0);
            XSync(m_display, False);
            XCloseDisplay(m_display);
        }
        if (!m_restore.isEmpty()) {
            run(m_restore);
        }
    }
    bool isSaved() const { return !m_restore.isEmpty(); }

    bool set(const char* layouts, int group) {
        if (!run({QStringLiteral("-layout"), QString::fromLatin1(layouts)}))
            return false;
        m_display = m_display ? m_display : XOpenDisplay(nullptr);
        if (!m_display)
            return false;
        XkbLockGroup(m_display, XkbUseCoreKbd, static_cast<unsigned>(group));
        XSync(m_display, False);
        XkbStateRec state{};
        if (XkbGetState(m_display, XkbUseCoreKbd, &state) != Success || state.group != group)
            return false;
        // The first XTest event after a keymap change makes every client reload its keymap while the
        // event is on its way; let that be a Shift tap rather than the keystroke under test.
        const KeyCode shift = XKeysymToKeycode(m_display, XK_Shift_L);
        XTestFakeKeyEvent(m_display, shift, True, CurrentTime);
        XTestFakeKeyEvent(m_display, shift, False, CurrentTime);
        XSync(m_display, False);
        return true;
    }

private:
    QStringList m_restore;
    QString m_options;
    Display* m_display = nullptr;
};

// Raw key presses on the display, to see which keys a keystroke pressed whoever receives them.
class RawKeyPresses {
public:
    RawKeyPresses()
        : m_display(XOpenDisplay(nullptr)) {
        int event = 0, error = 0, major = 2, minor = 2;
        if (!m_display || !XQueryExtension(m_display, "XInputExtension", &m_opcode, &event, &error) ||
            XIQueryVersion(m_display, &major, &minor) != Success)
            return;
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawKeyPress);
        XIEventMask mask{XIAllMasterDevices, sizeof(bits), bits};
        XISelectEvents(m_display, DefaultRootWindow(m_display), &mask, 1);
        XSync(m_display, False);
    }
    ~RawKeyPresses() {
        if (m_display)
            XCloseDisplay(m_display);
    }
    // The keycode pressed after Control_L, waiting for it up to `bound`; 0 when none came.
    int keyAfterControl(std::chrono::milliseconds bound) {
        const KeyCode control = XKeysymToKeycode(m_display, XK_Control_L);
        bool controlDown = false;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < bound.count()) {
            if (XPending(m_display) == 0) {
                test::spinFor(10ms);
                continue;
            }
            XEvent event;
            XNextEvent(m_display, &event);
            if (event.xcookie.type != GenericEvent || event.xcookie.extension != m_opcode ||
                !XGetEventData(m_display, &event.xcookie))
                continue;
            const int code = static_cast<const XIRawEvent*>(event.xcookie.data)->detail;
            XFreeEventData(m_display, &event.xcookie);
            if (code == control) {
                controlDown = true;
            } else if (controlDown) {
                return code;
            }
        }
        return 0;
    }

    // The XKB name of a keycode ("AB04"), empty for a keycode the keyboard does not name.
    std::string keyName(int code) {
        XkbDescPtr xkb = XkbGetMap(m_display, 0, XkbUseCoreKbd);
        std::string name;
        if (xkb && XkbGetNames(m_display, XkbKeyNamesMask, xkb) == Success && xkb->names && xkb->names->keys)
            name.assign(xkb->names->keys[code].name, strnlen(xkb->names->keys[code].name, XkbKeyNameLength));
        if (xkb)
            XkbFreeKeyboard(xkb, 0, True);
        return name;
    }

    // Whether the keycode has no symbols in any group, as a key the keyboard never sends.
    bool isUnbound(int code) {
        XkbDescPtr xkb = XkbGetMap(m_display, XkbKeySymsMask, XkbUseCoreKbd);
        const bool unbound = xkb && XkbKeyNumGroups(xkb, code) == 0;
        if (xkb)
            XkbFreeKeyboard(xkb, 0, True);
        return unbound;
    }

private:
    Display* m_display;
    int m_opcode = 0;
};

// The name of the top-level window that has the keyboard focus: the window manager's active window, or
// the named ancestor of the X input focus (before a window manager has taken over).
std::string focusedWindowName() {
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return {};
    Window window = None;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    if (XGetWindowProperty(display, DefaultRootWindow(display), active, 0, 1, False, XA_WINDOW, &type,
                           &format, &count, &remaining, &data) == Success &&
        data && count == 1) {
        window = *reinterpret_cast<Window*>(data);
    }
    if (data)
        XFree(data);
    if (window == None) {
        int revert = 0;
        XGetInputFocus(display, &window, &revert);
    }
    std::string name;
    for (int depth = 0; depth < 16 && window != None && window != PointerRoot; ++depth) {
        char* windowName = nullptr;
        if (XFetchName(display, window, &windowName) && windowName) {
            name = windowName;
            XFree(windowName);
            break;
        }
        Window root = None, parent = None, *children = nullptr;
        unsigned int childCount = 0;
        if (!XQueryTree(display, window, &root, &parent, &children, &childCount))
            break;
        if (children)
            XFree(children);
        window = parent == root ? None : parent;
    }
    XCloseDisplay(display);
    return name;
}

enum class Target { qt, gtk };

struct LayoutCase {
    const char* name;
    const char* layouts;
    int group;       // the active one
    bool latinGroup; // the active group types a Latin v on the key at V's place
    Target target = Target::qt;
};
void PrintTo(const LayoutCase& c, std::ostream* out) {
    *out << c.name;
}

bool windowManagerRuns() {
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    const bool runs = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW,
                                         &type, &format, &count, &remaining, &data) == Success &&
                      data && count == 1;
    if (data)
        XFree(data);
    XCloseDisplay(display);
    return runs;
}

class PasteUnderLayout : public ::testing::TestWithParam<LayoutCase> {
protected:
    void SetUp() override {
        QUILLET_REQUIRE_DISPLAY();
        platform::prepareXlib(); // windows of other clients may vanish while we read them
        // The session starts its window manager beside the tests; a window mapped before it took over
        // is never activated.
        QElapsedTimer clock;
        clock.start();
        while (!windowManagerRuns() && clock.elapsed() < 10'000)
            test::spinFor(50ms);
        ASSERT_TRUE(windowManagerRuns());
    }
};

// Control with the key that types a Latin v in the active group is the paste; a group without one gets
// a spare key bound to v for the keystroke, unbound again once the keystroke is done.
TEST_P(PasteUnderLayout, TextArrivesInTheTarget) {
    KeyboardLayout layout;
    ASSERT_TRUE(layout.isSaved());
    ASSERT_TRUE(layout.set(GetParam().layouts, GetParam().group)) << GetParam().layouts;

    const bool gtk = GetParam().target == Target::gtk;
    test::TargetAppProcess app(gtk ? QStringLiteral(QUILLET_SYSTEM_PYTHON)
                                   : QStringLiteral(QUILLET_TARGETAPP),
                               gtk ? QStringList{QStringLiteral(QUILLET_GTK_TARGETAPP)} : QStringList{});
    ASSERT_TRUE(app.isReady());
    const std::string text = std::string("pasted under ") + GetParam().name;
    ASSERT_TRUE(app.setClipboard({{"text/plain", QByteArray::fromStdString(text)}}));
    ASSERT_TRUE(app.setText("line", ""));
    // The keystroke goes to the X input focus: wait until the window manager has given it to the
    // target's main window (its other window belongs to the same process and may take the focus when
    // it appears, so this is checked again before every keystroke).
    auto focusLine = [&] {
        QElapsedTimer focusClock;
        focusClock.start();
        // Judged on one reading: the focus may move on again, which the next keystroke's check sees.
        while (focusClock.elapsed() < 10'000) {
            if (focusedWindowName() == "Quillet Target")
                return true;
            if (!app.focus("line"))
                return false;
            test::spinFor(100ms);
        }
        return false;
    };
    ASSERT_TRUE(app.focus("line"));
    ASSERT_TRUE(focusLine()) << "focus stays on \"" << focusedWindowName() << "\"";
    RawKeyPresses presses;
    platform::KeystrokeSynthesizerX11 synthesizer(std::make_shared<platform::InjectedKeyLedger>());
    ASSERT_TRUE(synthesizer.postKeystroke(platform::KeystrokeSynthesizer::keyCodeV,
                                          platform::KeystrokeSynthesizer::commandFlag));
    const int pressed = presses.keyAfterControl(10s);
    ASSERT_NE(pressed, 0) << "no key came after Control";
    if (GetParam().latinGroup) {
        EXPECT_EQ(presses.keyName(pressed), "AB04");
    } else {
        EXPECT_NE(presses.keyName(pressed), "AB04");
        EXPECT_FALSE(presses.isUnbound(pressed))
            << "the spare key is bound while the keystroke is on its way";
    }
    // A target that has only just come up may not take its first keystroke yet (it is still
    // settling its focus and keymap): the keystroke is sent again until the text arrives.
    QElapsedTimer clock;
    clock.start();
    std::optional<std::string> field = app.text("line");
    while (field && field->find(text) == std::string::npos && clock.elapsed() < 15'000) {
        QElapsedTimer attempt;
        attempt.start();
        while ((field = app.text("line")) && field->find(text) == std::string::npos &&
               attempt.elapsed() < 1'000) {
            test::spinFor(20ms);
        }
        if (field && field->find(text) == std::string::npos) {
            ASSERT_TRUE(focusLine());
            ASSERT_TRUE(synthesizer.postKeystroke(platform::KeystrokeSynthesizer::keyCodeV,
                                                  platform::KeystrokeSynthesizer::commandFlag));
        }
    }
    ASSERT_TRUE(field);
    EXPECT_NE(field->find(text), std::string::npos) << "field: \"" << *field << "\"";
    synthesizer.keystrokeDone();
    if (!GetParam().latinGroup) {
        EXPECT_TRUE(presses.isUnbound(pressed)) << "the keyboard is as it was";
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, PasteUnderLayout,
                         ::testing::Values(LayoutCase{"us", "us", 0, true}, LayoutCase{"ru", "ru", 0, false},
                                           LayoutCase{"gr", "gr", 0, false}, LayoutCase{"jp", "jp", 0, true},
                                           LayoutCase{"us_ru", "us,ru", 0, true},
                                           LayoutCase{"us_ru_RussianActive", "us,ru", 1, false},
                                           LayoutCase{"gr_us_GreekActive", "gr,us", 0, false},
                                           LayoutCase{"ru_Gtk", "ru", 0, false, Target::gtk},
                                           LayoutCase{"us_Gtk", "us", 0, true, Target::gtk}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
