#pragma once

#include <cstdint>
#include <functional>

namespace quillet::platform {

// One keyboard event as the listen-only tap reports it.
struct KeyboardTapEvent {
    static constexpr uint32_t keyDown = 10;
    static constexpr uint32_t keyUp = 11;
    static constexpr uint32_t flagsChanged = 12;
    static constexpr uint32_t systemDefined = 14; // media and special keys
    static constexpr uint32_t tapDisabledByTimeout = 0xFFFFFFFE;
    static constexpr uint32_t tapDisabledByUserInput = 0xFFFFFFFF;

    static constexpr uint16_t keyCodeEscape = 53;

    uint32_t type = 0;
    uint16_t keyCode = 0;
    uint64_t flags = 0;     // device-dependent modifier bits, the secondary-function bit, and the
                            // device-independent Shift/Control/Option/Command bits
    uint64_t timestamp = 0; // nanoseconds on the monotonic clock
};

// A listen-only stream of the whole session's keyboard events: nothing is grabbed, altered or swallowed.
// Events this process synthesized itself are not reported. The callback runs on the main thread, in
// delivery order.
class KeyboardEventTap {
public:
    using Callback = std::function<void(const KeyboardTapEvent&)>;

    virtual ~KeyboardEventTap() = default;

    // Installs the tap. False when it cannot be created (no display, no XInput2); nothing is then
    // delivered.
    virtual bool create(Callback callback) = 0;
    virtual void setEnabled(bool enabled) = 0;
    // Whether the key reported as right Option (right Alt) is AltGr in the current keyboard layout, as
    // on Japanese and most European layouts: a key that types characters, not a free modifier.
    virtual bool rightOptionIsLevel3Shift() { return false; }
    // Removes the tap for good; no callback runs afterwards.
    virtual void invalidate() = 0;
};

} // namespace quillet::platform
