/*
 * Ties each hotkey choice to its stored name, display name and modifier bit through one constant
 * table, which the accessors index directly with the enum value. Going back from a stored name
 * walks allCases() and compares rawValue(). A new choice therefore needs a row at its enum
 * position and an entry in allCases(), or it cannot be read back.
 */
#include "model/HotkeyChoice.h"

#include "common/Localization.h"

namespace quillet {
namespace {

struct HotkeyRow {
    std::string_view rawValue;
    const char* displayName;
    uint64_t flagMask;
};

// Indexed by HotkeyChoice::Value. The display names are the keys' names on a PC keyboard under X11
// (Command is Super, Option is Alt); the raw values keep the stored form.
constexpr std::array<HotkeyRow, 9> kRows{{
    {"function", "fn", ModifierFlags::function},
    {"rightOption", "右 Alt", ModifierFlags::rightOption},
    {"leftOption", "左 Alt", ModifierFlags::leftOption},
    {"rightCommand", "右 Super", ModifierFlags::rightCommand},
    {"leftCommand", "左 Super", ModifierFlags::leftCommand},
    {"rightControl", "右 Control", ModifierFlags::rightControl},
    {"leftControl", "左 Control", ModifierFlags::leftControl},
    {"rightShift", "右 Shift", ModifierFlags::rightShift},
    {"leftShift", "左 Shift", ModifierFlags::leftShift},
}};

} // namespace

const std::array<HotkeyChoice, 9>& HotkeyChoice::allCases() {
    static const std::array<HotkeyChoice, 9> cases{function,     rightOption, leftOption,
                                                   rightCommand, leftCommand, rightControl,
                                                   leftControl,  rightShift,  leftShift};
    return cases;
}

// The match is exact and case-sensitive, so "RightOption" gives nullopt.
std::optional<HotkeyChoice> HotkeyChoice::fromRawValue(std::string_view raw) {
    for (HotkeyChoice choice : allCases()) {
        if (choice.rawValue() == raw) {
            return choice;
        }
    }
    return std::nullopt;
}

std::string_view HotkeyChoice::rawValue() const {
    return kRows[value].rawValue;
}

std::string HotkeyChoice::label() const {
    return localized(kRows[value].displayName);
}

// A single bit, such as 0x2 for leftShift, so isPressed() needs just one AND.
uint64_t HotkeyChoice::flagMask() const {
    return kRows[value].flagMask;
}

} // namespace quillet
