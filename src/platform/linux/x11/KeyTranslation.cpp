#include "platform/linux/x11/KeyTranslation.h"

#include <array>
#include <utility>

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include "model/ModifierFlags.h"

namespace quillet::platform::KeyTranslation {

namespace {

// evdev code -> position code, for the main block of a PC keyboard.
constexpr std::array<std::pair<uint16_t, uint16_t>, 61> kPositions{{
    {1, 53},    {2, 18},    {3, 19},    {4, 20},    {5, 21},    {6, 23},   {7, 22},    {8, 26},    {9, 28},
    {10, 25},   {11, 29},   {12, 27},   {13, 24},   {14, 51},   {15, 48},  {16, 12},   {17, 13},   {18, 14},
    {19, 15},   {20, 17},   {21, 16},   {22, 32},   {23, 34},   {24, 31},  {25, 35},   {26, 33},   {27, 30},
    {28, 36},   {30, 0},    {31, 1},    {32, 2},    {33, 3},    {34, 5},   {35, 4},    {36, 38},   {37, 40},
    {38, 37},   {39, 41},   {40, 39},   {41, 50},   {43, 42},   {44, 6},   {45, 7},    {46, 8},    {47, 9},
    {48, 11},   {49, 45},   {50, 46},   {51, 43},   {52, 47},   {53, 44},  {57, 49},   {103, 126}, {105, 123},
    {106, 124}, {108, 125}, {111, 117}, {102, 115}, {107, 119}, {59, 122}, {110, 114},
}};

// Position code -> XKB key name, for the keys a keystroke may be asked to type.
constexpr std::array<std::pair<uint16_t, std::string_view>, 30> kKeyNames{{
    {0, "AC01"},  {11, "AB05"}, {8, "AB03"},  {2, "AC03"},  {14, "AD03"}, {3, "AC04"},
    {5, "AC05"},  {4, "AC06"},  {34, "AD08"}, {38, "AC07"}, {40, "AC08"}, {37, "AC09"},
    {46, "AB07"}, {45, "AB06"}, {31, "AD09"}, {35, "AD10"}, {12, "AD01"}, {15, "AD04"},
    {1, "AC02"},  {17, "AD05"}, {32, "AD07"}, {9, "AB04"},  {13, "AD02"}, {7, "AB02"},
    {16, "AD06"}, {6, "AB01"},  {53, "ESC"},  {36, "RTRN"}, {48, "TAB"},  {114, "INS"},
}};

} // namespace

std::optional<uint64_t> modifierFlag(unsigned xKeycode, unsigned long keysym) {
    if (xKeycode == fnKeycode) {
        return ModifierFlags::function;
    }
    return modifierFlag(keysym);
}

std::optional<uint64_t> lockFlag(unsigned long keysym) {
    switch (keysym) {
    case XK_Caps_Lock:
        return capsLockFlag;
    case XK_Num_Lock:
        return numLockFlag;
    default:
        return std::nullopt;
    }
}

std::optional<uint64_t> modifierFlag(unsigned long keysym) {
    switch (keysym) {
    case XK_Control_L:
        return ModifierFlags::leftControl;
    case XK_Shift_L:
        return ModifierFlags::leftShift;
    case XK_Shift_R:
        return ModifierFlags::rightShift;
    case XK_Super_L:
    case XK_Meta_L:
        return ModifierFlags::leftCommand;
    case XK_Super_R:
    case XK_Meta_R:
        return ModifierFlags::rightCommand;
    case XK_Alt_L:
        return ModifierFlags::leftOption;
    case XK_Alt_R:
    case XK_ISO_Level3_Shift:
        return ModifierFlags::rightOption;
    case XK_Control_R:
        return ModifierFlags::rightControl;
    case 0x100811D0: // XF86XK_Fn, the evdev KEY_FN keysym (its header macro is not kept defined)
        return ModifierFlags::function;
    default:
        return std::nullopt;
    }
}

uint64_t withDeviceIndependentFlags(uint64_t deviceFlags) {
    uint64_t flags = deviceFlags;
    using namespace ModifierFlags;
    if (deviceFlags & (leftShift | rightShift))
        flags |= shift;
    if (deviceFlags & (leftControl | rightControl))
        flags |= control;
    if (deviceFlags & (leftOption | rightOption))
        flags |= option;
    if (deviceFlags & (leftCommand | rightCommand))
        flags |= command;
    return flags;
}

bool isSystemDefined(unsigned long keysym) {
    // The XF86 block of multimedia keysyms, apart from the Fn key itself (which is a modifier here).
    return keysym >= 0x1008FF00 && keysym <= 0x1008FFFF;
}

uint16_t keyCode(unsigned xKeycode, unsigned long keysym) {
    if (keysym == XK_Escape) {
        return 53;
    }
    const unsigned evdev = xKeycode >= 8 ? xKeycode - 8 : 0;
    for (const auto& [code, position] : kPositions) {
        if (code == evdev) {
            // Escape is only ever recognised by its keysym, so a remapped key at Escape's position
            // does not cancel.
            return position == 53 ? static_cast<uint16_t>(0x200 + xKeycode) : position;
        }
    }
    return static_cast<uint16_t>(0x200 + xKeycode);
}

std::optional<std::string_view> keyNameForKeyCode(uint16_t code) {
    for (const auto& [position, name] : kKeyNames) {
        if (position == code) {
            return name;
        }
    }
    return std::nullopt;
}

uint64_t unwrapServerTime(uint32_t serverTime, uint64_t referenceMs) {
    // The signed 32-bit distance from the reference's low half: within ±24.8 days either way.
    const auto distance = static_cast<int32_t>(serverTime - static_cast<uint32_t>(referenceMs));
    if (distance < 0 && static_cast<uint64_t>(-static_cast<int64_t>(distance)) > referenceMs) {
        return serverTime; // before the counter's first wrap: no negative times
    }
    return referenceMs + static_cast<int64_t>(distance);
}

} // namespace quillet::platform::KeyTranslation
