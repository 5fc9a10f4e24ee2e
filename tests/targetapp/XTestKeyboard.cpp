/*
 * Turns a keysym name into a keycode of the current keyboard map and fakes or queries that key
 * over an X connection of its own, held from constructor to destructor. Without a display, sending
 * and querying return false.
 */
#include "targetapp/XTestKeyboard.h"

#include <string>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace quillet::test {

namespace {
Display* display(void* handle) {
    return static_cast<Display*>(handle);
}
} // namespace

XTestKeyboard::XTestKeyboard()
    : m_display(XOpenDisplay(nullptr)) {}

XTestKeyboard::~XTestKeyboard() {
    if (m_display) {
        XCloseDisplay(display(m_display));
    }
}

bool XTestKeyboard::send(std::string_view keysym, bool press) {
    if (!m_display) {
        return false;
    }
    const KeySym sym = XStringToKeysym(std::string(keysym).c_str());
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display(m_display), sym);
    if (code == 0) {
        return false;
    }
    XTestFakeKeyEvent(display(m_display), code, press ? True : False, CurrentTime);
    // XSync waits until the server has handled the event, so a following isDown() sees it.
    XSync(display(m_display), False);
    return true;
}

bool XTestKeyboard::press(std::string_view keysym) {
    return send(keysym, true);
}
bool XTestKeyboard::release(std::string_view keysym) {
    return send(keysym, false);
}

bool XTestKeyboard::isDown(std::string_view keysym) {
    if (!m_display) {
        return false;
    }
    const KeyCode code = XKeysymToKeycode(display(m_display), XStringToKeysym(std::string(keysym).c_str()));
    char keys[32] = {};
    XQueryKeymap(display(m_display), keys);
    // The keymap holds one bit per keycode: code 38 is byte 4, bit 6. Code 0 means no such key.
    return code != 0 && (keys[code / 8] & (1 << (code % 8)));
}

} // namespace quillet::test
