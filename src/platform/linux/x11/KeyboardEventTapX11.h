#pragma once

#include <memory>

#include "platform/KeyboardEventTap.h"

namespace quillet::platform {

// XInput2 raw key events of all master keyboards, selected on the root window as an XInput 2.2 client:
// they reach us whichever window has focus and whoever grabs the keyboard, and nothing is grabbed, so
// every event still goes to its application. Raw events carry no modifier state and no auto-repeat, so
// the modifier flags are kept here from the presses and releases of modifier keys, starting from the
// keyboard's state read when the tap is created. Caps Lock and Num Lock are lock flags, not keys. The X
// connection is read on the main thread (a socket notifier), so the callback runs there, in the
// server's order. A change of the input-device hierarchy (a keyboard added or removed) is reported as
// the tap being disabled by user input, and the held modifiers are read again from the server.
class InjectedKeyLedger;

class KeyboardEventTapX11 final : public KeyboardEventTap {
public:
    // Our own XTest events, announced in `ledger` by the synthesizer, are not reported.
    explicit KeyboardEventTapX11(std::shared_ptr<InjectedKeyLedger> ledger);
    ~KeyboardEventTapX11() override;

    // Whether a tap could read the raw key events now: the X server named by DISPLAY accepts a
    // connection and speaks XInput 2, as create() needs. Opens and closes a connection of its own; any
    // thread.
    static bool rawKeyEventsReadable();

    bool create(Callback callback) override;
    void setEnabled(bool enabled) override;
    void invalidate() override;
    bool rightOptionIsLevel3Shift() override;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace quillet::platform
