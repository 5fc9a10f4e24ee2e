#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillet::platform {

// Translation between X keyboard events and the tap's vocabulary: key codes are keyboard positions
// (V = 9, Escape = 53), modifier keys are device-dependent flag bits.
namespace KeyTranslation {

// The lock states, reported as flags outside every hotkey mask: a lock key changes a state, it is not a
// key pressed during a hold.
inline constexpr uint64_t capsLockFlag = 0x10000;
inline constexpr uint64_t numLockFlag = 0x200000;

// The evdev KEY_FN code as an X keycode (464 + 8). The core protocol's keycodes end at 255, so the X
// server never delivers it today; XInput2's wider key detail could.
inline constexpr unsigned fnKeycode = 472;

// Flag bits of one modifier key, by keysym: left/right Shift, Control, Option (Alt, AltGr), Command
// (Super, Meta) and the secondary-function key (Fn); nothing for any other key.
std::optional<uint64_t> modifierFlag(unsigned long keysym);
// The same by key: Fn is also known by its keycode when the keymap gives it no keysym.
std::optional<uint64_t> modifierFlag(unsigned xKeycode, unsigned long keysym);
// The lock flag that a lock key (Caps Lock, Num Lock) toggles; nothing for any other key.
std::optional<uint64_t> lockFlag(unsigned long keysym);
// The device-dependent bits plus the matching device-independent Shift/Control/Option/Command bits.
uint64_t withDeviceIndependentFlags(uint64_t deviceFlags);
// Media and special keys (volume, playback, brightness...), reported as system-defined events.
bool isSystemDefined(unsigned long keysym);
// The position code of an ordinary key: Escape by its keysym (53), others by the evdev position of
// the X keycode; positions without a counterpart get 0x200 + the X keycode, so they stay distinct.
uint16_t keyCode(unsigned xKeycode, unsigned long keysym);
// The XKB key name ("AB04" for V) of a position code, if the code is known. Key names stay with the
// physical key whatever the layout types on it.
std::optional<std::string_view> keyNameForKeyCode(uint16_t keyCode);

// The X server's time is a 32-bit millisecond counter that wraps every 49.7 days. Gives the 64-bit
// millisecond value congruent to `serverTime` that lies nearest to `referenceMs` (the previous event's
// value, or the local monotonic clock for the first one), so a gesture across the wrap keeps a true
// duration and slightly late events stay before the ones that followed them.
uint64_t unwrapServerTime(uint32_t serverTime, uint64_t referenceMs);

} // namespace KeyTranslation

} // namespace quillet::platform
