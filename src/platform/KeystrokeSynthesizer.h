#pragma once

#include <cstdint>

#include "model/ModifierFlags.h"

namespace quillet::platform {

// Posts keyboard events as if typed on the keyboard, to whichever application has keyboard focus.
class KeystrokeSynthesizer {
public:
    // Modifier flags of a synthesized key event.
    static constexpr uint64_t commandFlag = ModifierFlags::command;
    static constexpr uint64_t shiftFlag = ModifierFlags::shift;
    // Key codes (keyboard positions) the callers post.
    static constexpr uint16_t keyCodeV = 9;
    static constexpr uint16_t keyCodeInsert = 114; // Help on Apple keyboards, Insert on PC ones

    virtual ~KeystrokeSynthesizer() = default;

    // Posts one key press and its release with exactly `flags` as the modifiers in effect (keys the user
    // holds are not added to it). Returns false when no event could be made; nothing is then posted.
    virtual bool postKeystroke(uint16_t keyCode, uint64_t flags) = 0;

    // The application has acted on the last keystroke, or no longer will: a synthesizer that changed
    // the keyboard for it puts the keyboard back. Applications read a changed keyboard only when they
    // get to the key event, so this cannot come sooner. The next keystroke and the destructor do it too.
    virtual void keystrokeDone() {}
};

} // namespace quillet::platform
