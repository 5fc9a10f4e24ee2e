/*
 * Checks how X server times, keysyms and key codes are translated, through static calls that need
 * no display. Times are widened from 32 to 64 bits with the help of a reference time; keys become
 * modifier flags, lock flags or XKB key names, with nullopt for whatever has no translation.
 */
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "model/ModifierFlags.h"
#include "platform/linux/x11/KeyTranslation.h"

using namespace quillet::platform;

namespace {

// X server time is a 32-bit count of milliseconds, so it starts again from 0 after 2^32 ms, about
// 49.7 days.
constexpr uint64_t wrap = 1ULL << 32;

struct UnwrapCase {
    const char* name;
    uint32_t serverTime;
    uint64_t referenceMs;
    uint64_t expected;
};

class ServerTime : public ::testing::TestWithParam<UnwrapCase> {};

// Of the values that share the low 32 bits, the one closest to the reference wins. For time 100
// and reference wrap - 200, wrap + 100 is 300 ms away and 100 nearly a whole epoch, so the result
// is wrap + 100.
TEST_P(ServerTime, UnwrapsToTheNearestValue) {
    EXPECT_EQ(KeyTranslation::unwrapServerTime(GetParam().serverTime, GetParam().referenceMs),
              GetParam().expected);
}

// In NeverNegative the nearest value to 5 would be -10, which an unsigned result cannot hold, so
// the time stays wrap - 10.
INSTANTIATE_TEST_SUITE_P(
    Table, ServerTime,
    ::testing::Values(
        UnwrapCase{"SameEpoch", 1'500, 1'000, 1'500}, UnwrapCase{"SlightlyLate", 900, 1'000, 900},
        UnwrapCase{"AcrossTheWrap", 100, wrap - 200, wrap + 100},
        UnwrapCase{"LateEventFromBeforeTheWrap", static_cast<uint32_t>(wrap - 50), wrap + 100, wrap - 50},
        UnwrapCase{"ThirdEpoch", 42, 3 * wrap + 7, 3 * wrap + 42},
        UnwrapCase{"NeverNegative", static_cast<uint32_t>(wrap - 10), 5, wrap - 10},
        UnwrapCase{"FirstEventAgainstTheLocalClockAfterTheWrap", 2'000, wrap + 1'000, wrap + 2'000}),
    [](const auto& info) { return std::string(info.param.name); });

// A hold that spans the wrap, event by event as the tap sees them: its duration stays what it was.
TEST(ServerTime, HoldAcrossTheWrapKeepsItsDuration) {
    uint64_t last = wrap - 100; // the press, 100 ms before the counter wraps
    const uint64_t press = last;
    // The previous result serves as the reference: 150 becomes wrap + 150, and 100 + 150 gives the
    // 250 ms.
    last = KeyTranslation::unwrapServerTime(150, last); // released 250 ms later
    EXPECT_EQ(last - press, 250u);
}

TEST(KeyTranslation, FnByKeysymAndByTheEvdevKeycode) {
    constexpr unsigned long xf86Fn = 0x100811D0;
    // Either the keysym or the key code is enough; with neither, there is no flag.
    EXPECT_EQ(KeyTranslation::modifierFlag(100, xf86Fn), quillet::ModifierFlags::function);
    EXPECT_EQ(KeyTranslation::modifierFlag(KeyTranslation::fnKeycode, 0), quillet::ModifierFlags::function);
    EXPECT_EQ(KeyTranslation::modifierFlag(100, 0), std::nullopt);
}

TEST(KeyTranslation, LockKeysAreFlagsOutsideEveryHotkeyMask) {
    constexpr unsigned long capsLock = 0xffe5;
    constexpr unsigned long numLock = 0xff7f;
    ASSERT_TRUE(KeyTranslation::lockFlag(capsLock));
    ASSERT_TRUE(KeyTranslation::lockFlag(numLock));
    // Masking with allHotkeys removes the lock flags, so a lit Caps Lock or Num Lock leaves the
    // masked value unchanged.
    EXPECT_EQ(*KeyTranslation::lockFlag(capsLock) & quillet::ModifierFlags::allHotkeys, 0u);
    EXPECT_EQ(*KeyTranslation::lockFlag(numLock) & quillet::ModifierFlags::allHotkeys, 0u);
    EXPECT_EQ(KeyTranslation::modifierFlag(capsLock), std::nullopt);
    EXPECT_EQ(KeyTranslation::lockFlag(0x0061 /* a */), std::nullopt);
}

TEST(KeyTranslation, KeyNamesArePositions) {
    // AB04 is the fourth key of the bottom letter row, whatever character the layout puts on it.
    EXPECT_EQ(KeyTranslation::keyNameForKeyCode(9), "AB04"); // V
    EXPECT_EQ(KeyTranslation::keyNameForKeyCode(0), "AC01"); // A
    EXPECT_EQ(KeyTranslation::keyNameForKeyCode(53), "ESC");
    EXPECT_EQ(KeyTranslation::keyNameForKeyCode(0x1FF), std::nullopt);
}

} // namespace
