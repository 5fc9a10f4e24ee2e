#include "platform/linux/x11/KeystrokeSynthesizerX11.h"

#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "platform/linux/x11/InjectedKeyLedger.h"
#include "platform/linux/x11/KeyTranslation.h"
#include "platform/linux/x11/XSupport.h"

namespace quillet::platform {

struct KeystrokeSynthesizerX11::Impl {
    std::shared_ptr<InjectedKeyLedger> ledger;
    std::mutex mutex;
    Display* display = nullptr;
    bool hasXTest = false;

    // Keycodes bound to a modifier (Shift, Control, Mod1..Mod5; not Lock) that are down right now.
    std::vector<KeyCode> heldModifierKeys() {
        char keys[32] = {};
        XQueryKeymap(display, keys);
        std::vector<KeyCode> held;
        XModifierKeymap* map = XGetModifierMapping(display);
        if (!map) {
            return held;
        }
        for (int modifier = 0; modifier < 8; ++modifier) {
            if (modifier == LockMapIndex) {
                continue;
            }
            for (int i = 0; i < map->max_keypermod; ++i) {
                const KeyCode code = map->modifiermap[modifier * map->max_keypermod + i];
                if (code == 0 || !(keys[code / 8] & (1 << (code % 8)))) {
                    continue;
                }
                bool seen = false;
                for (KeyCode known : held) {
                    seen = seen || known == code;
                }
                if (!seen) {
                    held.push_back(code);
                }
            }
        }
        XFreeModifiermap(map);
        return held;
    }

    // The key with this XKB name in the keyboard's current description, read fresh from the server so
    // that a layout switched since the last keystroke counts.
    KeyCode keyNamed(std::string_view name) {
        XkbDescPtr xkb = XkbGetMap(display, 0, XkbUseCoreKbd);
        if (!xkb) {
            return 0;
        }
        KeyCode found = 0;
        if (XkbGetNames(display, XkbKeyNamesMask, xkb) == Success && xkb->names && xkb->names->keys) {
            for (int code = xkb->min_key_code; code <= xkb->max_key_code && found == 0; ++code) {
                const char* keyName = xkb->names->keys[code].name;
                if (std::string_view(keyName, strnlen(keyName, XkbKeyNameLength)) == name) {
                    found = static_cast<KeyCode>(code);
                }
            }
        }
        XkbFreeKeyboard(xkb, 0, True);
        return found;
    }

    // A key whose first level in the active group is `letter`; 0 when the group has none.
    KeyCode keyTyping(KeySym letter) {
        XkbStateRec state{};
        if (XkbGetState(display, XkbUseCoreKbd, &state) != Success) {
            return 0;
        }
        XkbDescPtr xkb = XkbGetMap(display, XkbKeySymsMask | XkbKeyTypesMask, XkbUseCoreKbd);
        if (!xkb) {
            return 0;
        }
        KeyCode found = 0;
        for (int code = xkb->min_key_code; code <= xkb->max_key_code && found == 0; ++code) {
            const int groups = XkbKeyNumGroups(xkb, code);
            if (groups > 0 && state.group < groups && XkbKeySymEntry(xkb, code, 0, state.group) == letter) {
                found = static_cast<KeyCode>(code);
            }
        }
        XkbFreeKeyboard(xkb, 0, True);
        return found;
    }

    // Binds a keycode without symbols (one no key of the keyboard sends) to `letter`; 0 when every
    // keycode has symbols.
    KeyCode bindSpareKey(KeySym letter) {
        XkbDescPtr xkb = XkbGetMap(display, XkbKeySymsMask, XkbUseCoreKbd);
        if (!xkb) {
            return 0;
        }
        KeyCode spare = 0;
        for (int code = xkb->max_key_code; code >= xkb->min_key_code && spare == 0; --code) {
            if (XkbKeyNumGroups(xkb, code) == 0) {
                spare = static_cast<KeyCode>(code);
            }
        }
        XkbFreeKeyboard(xkb, 0, True);
        if (spare == 0) {
            return 0;
        }
        KeySym lower = 0, upper = 0;
        XConvertCase(letter, &lower, &upper);
        KeySym symbols[2] = {letter, upper};
        XChangeKeyboardMapping(display, spare, 2, symbols, 1);
        XSync(display, False);
        boundSpare = spare;
        return spare;
    }

    void unbindSpareKey() {
        if (boundSpare == 0) {
            return;
        }
        KeySym none = NoSymbol;
        XChangeKeyboardMapping(display, boundSpare, 1, &none, 1);
        XSync(display, False);
        boundSpare = 0;
    }

    KeyCode boundSpare = 0; // bound to a letter until keystrokeDone

    void send(KeyCode code, bool press) {
        ledger->expect(code, press);
        XTestFakeKeyEvent(display, code, press ? True : False, CurrentTime);
    }
};

KeystrokeSynthesizerX11::KeystrokeSynthesizerX11(std::shared_ptr<InjectedKeyLedger> ledger)
    : d(std::make_unique<Impl>()) {
    d->ledger = std::move(ledger);
    prepareXlib();
    d->display = XOpenDisplay(nullptr);
    if (d->display) {
        int eventBase = 0, errorBase = 0, major = 0, minor = 0;
        d->hasXTest = XTestQueryExtension(d->display, &eventBase, &errorBase, &major, &minor);
    }
}

KeystrokeSynthesizerX11::~KeystrokeSynthesizerX11() {
    if (d->display) {
        d->unbindSpareKey();
        XCloseDisplay(d->display);
    }
}

bool KeystrokeSynthesizerX11::postKeystroke(uint16_t keyCode, uint64_t flags) {
    std::lock_guard lock(d->mutex);
    if (!d->display || !d->hasXTest) {
        return false;
    }
    d->unbindSpareKey();
    // The paste shortcut by its letter where the active group types one, else by a spare key bound to
    // it; other keys (Insert) by position.
    KeyCode key = 0;
    if (keyCode == KeystrokeSynthesizer::keyCodeV) {
        key = d->keyTyping(XK_v);
        if (key == 0) {
            key = d->bindSpareKey(XK_v);
        }
    }
    if (key == 0) {
        const auto keyName = KeyTranslation::keyNameForKeyCode(keyCode);
        key = keyName ? d->keyNamed(*keyName) : 0;
    }
    if (key == 0) {
        return false;
    }
    // The modifiers asked for: Command, which applications here know as Control, and Shift (the
    // terminal form of the paste shortcut).
    const bool wantControl = (flags & KeystrokeSynthesizer::commandFlag) != 0;
    const bool wantShift = (flags & KeystrokeSynthesizer::shiftFlag) != 0;
    const KeyCode controlKey = XKeysymToKeycode(d->display, XK_Control_L);
    const KeyCode shiftKey = XKeysymToKeycode(d->display, XK_Shift_L);

    std::vector<KeyCode> released;
    bool controlAlreadyDown = false;
    bool shiftAlreadyDown = false;
    for (KeyCode held : d->heldModifierKeys()) {
        const unsigned long heldKeysym = XkbKeycodeToKeysym(d->display, held, 0, 0);
        const bool isControl = heldKeysym == XK_Control_L || heldKeysym == XK_Control_R;
        const bool isShift = heldKeysym == XK_Shift_L || heldKeysym == XK_Shift_R;
        if (wantControl && isControl) {
            // A held Control already gives the flag we need; releasing and re-pressing it would only
            // disturb a Control hotkey.
            controlAlreadyDown = true;
            continue;
        }
        if (wantShift && isShift) {
            shiftAlreadyDown = true;
            continue;
        }
        released.push_back(held);
    }
    for (KeyCode held : released) {
        d->send(held, false);
    }
    const bool pressControl = wantControl && !controlAlreadyDown && controlKey != 0;
    const bool pressShift = wantShift && !shiftAlreadyDown && shiftKey != 0;
    if (pressControl) {
        d->send(controlKey, true);
    }
    if (pressShift) {
        d->send(shiftKey, true);
    }
    d->send(key, true);
    d->send(key, false);
    if (pressShift) {
        d->send(shiftKey, false);
    }
    if (pressControl) {
        d->send(controlKey, false);
    }
    for (auto it = released.rbegin(); it != released.rend(); ++it) {
        d->send(*it, true);
    }
    XSync(d->display, False);
    return true;
}

void KeystrokeSynthesizerX11::keystrokeDone() {
    std::lock_guard lock(d->mutex);
    if (d->display) {
        d->unbindSpareKey();
    }
}

} // namespace quillet::platform
