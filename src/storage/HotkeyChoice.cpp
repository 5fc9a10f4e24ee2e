/*
 * Describes the selectable hotkeys through one constant table. The accessors index it directly by
 * the enum value, so row order must follow the enum, and a new key needs both a row and an entry
 * in allCases. Lookup by name scans those cases.
 */
#include "storage/HotkeyChoice.h"

#include "common/Localization.h"

namespace quillet {
namespace {

struct HotkeyRow {
    std::string_view rawValue;
    const char* displayName;
    // Each row has a different single bit, so left and right keys stay distinguishable: 0x40 for
    // right Option, 0x20 for left.
    uint64_t flagMask;
};

// Indexed by HotkeyChoice::Value.
constexpr std::array<HotkeyRow, 9> kRows{{
    {"function", "fn（地球儀）キー", 0x800000},
    {"rightOption", "右 Option", 0x40},
    {"leftOption", "左 Option", 0x20},
    {"rightCommand", "右 Command", 0x10},
    {"leftCommand", "左 Command", 0x8},
    {"rightControl", "右 Control", 0x2000},
    {"leftControl", "左 Control", 0x1},
    {"rightShift", "右 Shift", 0x4},
    {"leftShift", "左 Shift", 0x2},
}};

} // namespace

const std::array<HotkeyChoice, 9>& HotkeyChoice::allCases() {
    static const std::array<HotkeyChoice, 9> cases{function,     rightOption, leftOption,
                                                   rightCommand, leftCommand, rightControl,
                                                   leftControl,  rightShift,  leftShift};
    return cases;
}

// The match is exact and case-sensitive: "rightOption" gives the second case, "RightOption" gives
// nullopt.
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

uint64_t HotkeyChoice::flagMask() const {
    return kRows[value].flagMask;
}

} // namespace quillet
