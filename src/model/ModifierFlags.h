#pragma once

#include <cstdint>

// The bits of a keyboard event's modifier flags, shared by the keyboard tap that reports them, the
// hotkey choices that match them and the keystrokes that post them. Device-dependent bits tell left
// from right; the device-independent ones say only that some Shift, Control, Option or Command is down.
namespace quillet::ModifierFlags {

inline constexpr uint64_t leftControl = 0x1;
inline constexpr uint64_t leftShift = 0x2;
inline constexpr uint64_t rightShift = 0x4;
inline constexpr uint64_t leftCommand = 0x8;
inline constexpr uint64_t rightCommand = 0x10;
inline constexpr uint64_t leftOption = 0x20;
inline constexpr uint64_t rightOption = 0x40;
inline constexpr uint64_t rightControl = 0x2000;

inline constexpr uint64_t shift = 0x20000;
inline constexpr uint64_t control = 0x40000;
inline constexpr uint64_t option = 0x80000;
inline constexpr uint64_t command = 0x100000;

// The secondary-function (Fn) key.
inline constexpr uint64_t function = 0x800000;

// Every bit a hotkey can be: the device-dependent modifier bits and Fn.
inline constexpr uint64_t allHotkeys = leftControl | leftShift | rightShift | leftCommand | rightCommand |
                                       leftOption | rightOption | rightControl | function;

} // namespace quillet::ModifierFlags
