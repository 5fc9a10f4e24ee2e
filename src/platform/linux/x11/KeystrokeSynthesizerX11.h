#pragma once

#include <memory>

#include "platform/KeystrokeSynthesizer.h"

namespace quillet::platform {

// XTest keystrokes. An application sees Control+V as a paste only when no other modifier is in effect,
// and the user may still hold the hotkey (or Shift, Alt, Super) while we paste: those keys are released
// around the keystroke and pressed again afterwards, so the application receives exactly the flags
// asked for. Every injected event is announced to the InjectedKeyLedger first, so our own keyboard tap
// ignores them. Owns its own X connection; any thread may post (calls are serialized).
//
// Applications match the paste shortcut by the letter the key types in the active layout group, not
// by its position: Control with the key that types a Latin v there. A group without a Latin v
// (Russian or Greek alone, or the Russian group of us,ru) has no such key, and GTK 3 then finds no
// shortcut at all; a spare keycode (one the keyboard never sends) is bound to v for the keystroke and
// unbound again at keystrokeDone.
class InjectedKeyLedger;

class KeystrokeSynthesizerX11 final : public KeystrokeSynthesizer {
public:
    // Every event is announced in `ledger` before it is sent.
    explicit KeystrokeSynthesizerX11(std::shared_ptr<InjectedKeyLedger> ledger);
    ~KeystrokeSynthesizerX11() override;

    bool postKeystroke(uint16_t keyCode, uint64_t flags) override;
    void keystrokeDone() override;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace quillet::platform
