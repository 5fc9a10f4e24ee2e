#pragma once

#include <cstdint>
#include <optional>

namespace quillet::platform {

// Translation between X keyboard events and the tap's vocabulary: key codes are keyboard positions
// (V = 9, Escape = 53), modifier keys are device-dependent flag bits.
namespace KeyTranslation {

// Flag bits of one modifier key, by keysym: left/right Shift, Control, Option (Alt, AltGr), Command
// (Super, Meta) and the secondary-function key (Fn); nothing for any other key.
std::optional<uint64_t> modifierFlag(unsigned long keysym);
// The device-dependent bits plus the matching device-independent Shift/Control/Option/Command bits.
uint64_t withDeviceIndependentFlags(uint64_t deviceFlags);
// Media and special keys (volume, playback, brightness...), reported as system-defined events.
bool isSystemDefined(unsigned long keysym);
// The position code of an ordinary key: Escape by its keysym (53), others by the evdev position of
// the X keycode; positions without a counterpart get 0x200 + the X keycode, so they stay distinct.
uint16_t keyCode(unsigned xKeycode, unsigned long keysym);
// The keysym that a synthesized key of this position code types, if the code is known.
std::optional<unsigned long> keysymForKeyCode(uint16_t keyCode);

} // namespace KeyTranslation

} // namespace quillet::platform
