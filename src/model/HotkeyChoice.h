#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/ModifierFlags.h"

namespace quillet {

// The modifier key that drives dictation. The raw value is the stored form; the masks are bits of the
// keyboard event's modifier flags (device-dependent modifier bits and the secondary-function bit) that
// the hotkey event tap matches.
struct HotkeyChoice {
    enum Value : uint8_t {
        function,
        rightOption,
        leftOption,
        rightCommand,
        leftCommand,
        rightControl,
        leftControl,
        rightShift,
        leftShift,
    };

    constexpr HotkeyChoice(Value v = function)
        : value(v) {}
    constexpr operator Value() const { return value; }

    static constexpr uint64_t allFlagMask = ModifierFlags::allHotkeys;

    static const std::array<HotkeyChoice, 9>& allCases();
    static std::optional<HotkeyChoice> fromRawValue(std::string_view raw);

    std::string_view rawValue() const;
    // The localized display name.
    std::string label() const;

    uint64_t flagMask() const;
    uint64_t otherHotkeyFlagMask() const { return allFlagMask & ~flagMask(); }
    bool isPressed(uint64_t flags) const { return (flags & flagMask()) != 0; }

    Value value;
};

} // namespace quillet
