#include <gtest/gtest.h>
#include "storage/WordloomSettings.h"
TEST(WordloomSettings, Defaults) { EXPECT_EQ(quillet::WordloomSettings(std::vector<std::string>{}).historyLimit, 200); }
