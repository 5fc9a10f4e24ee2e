#include <gtest/gtest.h>
#include "dictation/HotkeyStateMachine.h"
TEST(HotkeyStateMachine, StartsIdle) { quillet::HotkeyStateMachine m; EXPECT_TRUE(m.escapePressed().empty()); }
