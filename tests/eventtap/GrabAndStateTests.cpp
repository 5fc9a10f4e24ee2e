#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include "dictation/EventTapController.h"
#include "platform/linux/x11/InjectedKeyLedger.h"
#include "platform/linux/x11/KeyboardEventTapX11.h"
#include "platform/linux/x11/XSupport.h"
#include "support/TestSupport.h"
#include "targetapp/TargetAppProcess.h"
#include "targetapp/XTestKeyboard.h"

// Xlib last: its macros (Bool, Status) break Qt headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

using namespace quillet;
using Actions = std::vector<HotkeyAction>;
using A = HotkeyAction;
using namespace std::chrono_literals;

namespace {

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound = 10s) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > bound.count()) {
            return false;
        }
        test::spinFor(10ms);
    }
    return true;
}

// A second client of the display, standing for a desktop shell or another program.
class OtherClient {
public:
    OtherClient()
        : m_display(XOpenDisplay(nullptr)) {}
    ~OtherClient() {
        if (m_display) {
            XUngrabKeyboard(m_display, CurrentTime);
            XUngrabKey(m_display, AnyKey, AnyModifier, DefaultRootWindow(m_display));
            XCloseDisplay(m_display);
        }
    }
    Display* display() const { return m_display; }
    KeyCode keycode(const char* keysym) const { return XKeysymToKeycode(m_display, XStringToKeysym(keysym)); }

    int grabKeyboard() {
        const int result = XGrabKeyboard(m_display, DefaultRootWindow(m_display), False, GrabModeAsync,
                                         GrabModeAsync, CurrentTime);
        XSync(m_display, False);
        return result;
    }
    void ungrabKeyboard() {
        XUngrabKeyboard(m_display, CurrentTime);
        XSync(m_display, False);
    }
    // Whether someone else holds the keyboard right now (our own attempt is undone at once).
    bool keyboardIsGrabbedElsewhere() {
        const int result = grabKeyboard();
        if (result == GrabSuccess) {
            ungrabKeyboard();
        }
        return result == AlreadyGrabbed;
    }
    void grabKey(const char* keysym) {
        XGrabKey(m_display, keycode(keysym), AnyModifier, DefaultRootWindow(m_display), False, GrabModeAsync,
                 GrabModeAsync);
        XSync(m_display, False);
    }

    bool windowManagerRuns() { return rootWindowProperty("_NET_SUPPORTING_WM_CHECK") != None; }
    Window activeWindow() { return rootWindowProperty("_NET_ACTIVE_WINDOW"); }

    // Adds a master device pair and removes it again: two changes of the input-device hierarchy.
    bool changeDeviceHierarchy() {
        XIAddMasterInfo add{};
        add.type = XIAddMaster;
        add.name = const_cast<char*>("quillet-test");
        add.send_core = True;
        add.enable = True;
        if (XIChangeHierarchy(m_display, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&add), 1) != Success) {
            return false;
        }
        XSync(m_display, False);
        int count = 0;
        XIDeviceInfo* devices = XIQueryDevice(m_display, XIAllMasterDevices, &count);
        int pointer = -1;
        int keyboard = -1;
        for (int i = 0; i < count; ++i) {
            const std::string name = devices[i].name;
            if (name == "quillet-test pointer")
                pointer = devices[i].deviceid;
            if (name == "quillet-test keyboard")
                keyboard = devices[i].deviceid;
        }
        XIFreeDeviceInfo(devices);
        if (pointer < 0 || keyboard < 0) {
            return false;
        }
        XIRemoveMasterInfo remove{};
        remove.type = XIRemoveMaster;
        remove.deviceid = pointer;
        remove.return_mode = XIFloating;
        XIChangeHierarchy(m_display, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&remove), 1);
        XSync(m_display, False);
        return true;
    }

private:
    Window rootWindowProperty(const char* name) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, remaining = 0;
        unsigned char* data = nullptr;
        Window window = None;
        if (XGetWindowProperty(m_display, DefaultRootWindow(m_display), XInternAtom(m_display, name, False),
                               0, 1, False, XA_WINDOW, &type, &format, &count, &remaining,
                               &data) == Success &&
            data && count == 1)
            window = *reinterpret_cast<Window*>(data);
        if (data)
            XFree(data);
        return window;
    }

    Display* m_display;
};

// The real tap on the session's display; each check waits for the deliveries it expects.
class TapUnderLoad : public ::testing::Test {
protected:
    void SetUp() override {
        QUILLET_REQUIRE_DISPLAY();
        platform::prepareXlib(); // windows of other clients may vanish while we read them
        ASSERT_TRUE(keyboard.isOpen());
        ASSERT_TRUE(other.display());
    }

    void startWith(HotkeyChoice hotkey) {
        controller = std::make_unique<EventTapController>(
            [] {
                return std::make_unique<platform::KeyboardEventTapX11>(
                    std::make_shared<platform::InjectedKeyLedger>());
            });
        controller->hotkey = hotkey;
        QObject::connect(controller.get(), &EventTapController::actionsDelivered, controller.get(),
                         [this](const Actions& actions) {
                             delivered.insert(delivered.end(), actions.begin(), actions.end());
                         });
        controller->start();
        ASSERT_TRUE(controller->isInstalled());
    }

    // A test that stops half-way must not leave a key down for the next one.
    void TearDown() override {
        for (const std::string& key : m_down)
            keyboard.release(key);
    }

    void press(const char* key) {
        ASSERT_TRUE(keyboard.press(key)) << key;
        m_down.insert(key);
    }
    void release(const char* key) {
        ASSERT_TRUE(keyboard.release(key)) << key;
        m_down.erase(key);
    }
    // Holds `key` for longer than the shortest hold, then lets it go.
    void holdKey(const char* key) {
        press(key);
        test::spinFor(250ms);
        release(key);
    }
    // Waits until `expected` has been delivered (or more, which the comparison then shows).
    void expectDelivered(const Actions& expected) {
        waitUntil([&] { return delivered.size() >= expected.size(); });
        EXPECT_EQ(delivered, expected);
    }

    test::XTestKeyboard keyboard;
    OtherClient other;
    std::unique_ptr<EventTapController> controller;
    Actions delivered;

private:
    std::set<std::string> m_down;
};

TEST_F(TapUnderLoad, HoldIsSeenWhileAnotherClientGrabsTheKeyboard) {
    startWith(HotkeyChoice::rightOption);
    ASSERT_EQ(other.grabKeyboard(), GrabSuccess);
    holdKey("Alt_R");
    expectDelivered({A::startRecording, A::finishRecording});
    other.ungrabKeyboard();
    holdKey("Alt_R");
    expectDelivered({A::startRecording, A::finishRecording, A::startRecording, A::finishRecording});
}

// A desktop shell binds Super_L alone; its passive grab takes the keyboard from the press to the release.
TEST_F(TapUnderLoad, ReleaseIsSeenThroughAPassiveGrabOnTheHotkey) {
    startWith(HotkeyChoice::leftCommand);
    other.grabKey("Super_L");
    holdKey("Super_L");
    expectDelivered({A::startRecording, A::finishRecording});
    holdKey("Super_L");
    expectDelivered({A::startRecording, A::finishRecording, A::startRecording, A::finishRecording});
}

// Alt+Tab of the window manager grabs the keyboard until Alt goes up.
TEST_F(TapUnderLoad, WindowManagerAltTabDoesNotSwallowTheAltRelease) {
    // The session starts its window manager beside the tests; its key bindings exist once it runs.
    ASSERT_TRUE(waitUntil([&] { return other.windowManagerRuns(); }));
    test::TargetAppProcess app(QStringLiteral(QUILLET_TARGETAPP)); // windows to cycle through
    ASSERT_TRUE(app.isReady());
    ASSERT_TRUE(app.focus("line"));
    ASSERT_TRUE(waitUntil([&] { return other.activeWindow() != None; })) << "no window became active";
    startWith(HotkeyChoice::leftOption);
    press("Alt_L");
    test::spinFor(50ms);
    // A window manager that has only just started may not have bound Alt+Tab yet: Tab again until it
    // grabs the keyboard (more Tabs change nothing for the tap, the first one already cancelled).
    bool cycling = false;
    for (int attempt = 0; attempt < 5 && !cycling; ++attempt) {
        press("Tab");
        release("Tab");
        cycling = waitUntil([&] { return other.keyboardIsGrabbedElsewhere(); }, 2s);
    }
    ASSERT_TRUE(cycling) << "the window manager did not start cycling windows";
    release("Alt_L");
    ASSERT_TRUE(waitUntil([&] { return !other.keyboardIsGrabbedElsewhere(); }));
    expectDelivered({A::startRecording, A::cancelRecording});

    holdKey("Alt_L");
    holdKey("Alt_L");
    expectDelivered({A::startRecording, A::cancelRecording, A::startRecording, A::finishRecording,
                     A::startRecording, A::finishRecording});
}

// Lock keys change a flag outside every hotkey mask; they are not keys pressed during the hold. Each is
// pressed twice, so the lock ends as it began.
class LockKeys : public TapUnderLoad, public ::testing::WithParamInterface<const char*> {};

TEST_P(LockKeys, DoNotCancelAHold) {
    startWith(HotkeyChoice::rightShift);
    press("Shift_R");
    test::spinFor(50ms);
    for (int i = 0; i < 2; ++i) {
        press(GetParam());
        release(GetParam());
    }
    test::spinFor(250ms);
    release("Shift_R");
    expectDelivered({A::startRecording, A::finishRecording});
    // The lock keys alone, with the hotkey up, deliver nothing; the next hold is a plain hold.
    for (int i = 0; i < 2; ++i) {
        press(GetParam());
        release(GetParam());
    }
    holdKey("Shift_R");
    expectDelivered({A::startRecording, A::finishRecording, A::startRecording, A::finishRecording});
}

INSTANTIATE_TEST_SUITE_P(CapsAndNum, LockKeys, ::testing::Values("Caps_Lock", "Num_Lock"));

// A modifier that went down before the tap knew of it still makes the hotkey press a chord.
TEST_F(TapUnderLoad, ModifierHeldBeforeTheTapStartsSuppressesTheHotkey) {
    press("Shift_L");
    startWith(HotkeyChoice::rightOption);
    holdKey("Alt_R");
    release("Shift_L");
    holdKey("Alt_R"); // Shift is up now: a plain hold
    expectDelivered({A::startRecording, A::finishRecording});
}

TEST_F(TapUnderLoad, ModifierHeldAcrossADeviceChangeSuppressesTheHotkey) {
    startWith(HotkeyChoice::rightOption);
    press("Shift_L");
    ASSERT_TRUE(other.changeDeviceHierarchy());
    holdKey("Alt_R");
    release("Shift_L");
    holdKey("Alt_R");
    expectDelivered({A::startRecording, A::finishRecording});
}

// A keyboard whose Fn key reaches the X server reports it as the XF86Fn keysym; here a spare keycode is
// given that keysym for the test.
TEST_F(TapUnderLoad, FnKeyIsTheFunctionHotkey) {
    Display* display = other.display();
    int minKeycode = 0;
    int maxKeycode = 0;
    XDisplayKeycodes(display, &minKeycode, &maxKeycode);
    int perKeycode = 0;
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(minKeycode), maxKeycode - minKeycode + 1,
                                      &perKeycode);
    ASSERT_TRUE(map);
    int spare = 0;
    for (int code = maxKeycode; code >= minKeycode && spare == 0; --code) {
        bool empty = true;
        for (int level = 0; level < perKeycode; ++level) {
            empty = empty && map[(code - minKeycode) * perKeycode + level] == NoSymbol;
        }
        if (empty)
            spare = code;
    }
    XFree(map);
    ASSERT_NE(spare, 0) << "no unused keycode";
    KeySym fn = XStringToKeysym("XF86Fn");
    ASSERT_NE(fn, static_cast<KeySym>(NoSymbol));
    XChangeKeyboardMapping(display, spare, 1, &fn, 1);
    XSync(display, False);
    struct Restore {
        Display* display;
        int code;
        ~Restore() {
            KeySym none = NoSymbol;
            XChangeKeyboardMapping(display, code, 1, &none, 1);
            XSync(display, False);
        }
    } restore{display, spare};
    ASSERT_TRUE(waitUntil([&] { return keyboard.press("XF86Fn") && keyboard.release("XF86Fn"); }));

    startWith(HotkeyChoice::function);
    holdKey("XF86Fn");
    holdKey("Alt_R"); // not the hotkey: nothing
    press("XF86Fn");
    press("Shift_L"); // a chord cancels
    release("Shift_L");
    release("XF86Fn");
    expectDelivered({A::startRecording, A::finishRecording, A::startRecording, A::cancelRecording});
}

} // namespace
