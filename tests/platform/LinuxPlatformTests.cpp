// The Linux loader on this machine: every facility is set, and one that cannot start falls back to
// its Null form with a line saying what is missing.

#include <gtest/gtest.h>

#include "platform/PlatformNull.h"
#include "platform/linux/LinuxPlatform.h"
#include "support/TestSupport.h"

namespace quillet::platform {
namespace {

// False for an empty list, so the negative checks below also hold when nothing is missing.
bool hasLineWith(const std::vector<std::string>& lines, const std::string& part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

void expectEveryFacilitySet(const Platform& platform) {
    EXPECT_NE(platform.defaults, nullptr);
    EXPECT_NE(platform.audio, nullptr);
    EXPECT_NE(platform.speech, nullptr);
    EXPECT_NE(platform.tokenizer, nullptr);
    EXPECT_NE(platform.accessibility, nullptr);
    EXPECT_NE(platform.workspace, nullptr);
    EXPECT_NE(platform.pasteboard, nullptr);
    EXPECT_NE(platform.keystrokes, nullptr);
    // A fatal check, because calling an empty std::function on the next line would throw. It
    // leaves only this helper; the calling test goes on.
    ASSERT_TRUE(platform.makeKeyboardTap);
    EXPECT_NE(platform.makeKeyboardTap(), nullptr);
    EXPECT_NE(platform.languageModel, nullptr);
    EXPECT_NE(platform.sleep, nullptr);
    EXPECT_NE(platform.loginItem, nullptr);
    EXPECT_NE(platform.sounds, nullptr);
    EXPECT_NE(platform.permissions, nullptr);
}

TEST(LinuxPlatform, WhatCannotStartFallsBackAndIsNamedOnce) {
    // The audio server and the dictionary get paths under /nonexistent, so both fail to start on
    // any ordinary machine while loading itself must still succeed.
    LinuxPlatformConfiguration configuration;
    configuration.audioServer = "unix:/nonexistent/pulse/native";
    configuration.tokenizerDictionary = "/nonexistent/mecab/dic";
    configuration.settingsFile = "/home/someone/.config/Quillet/Quillet.conf";
    const Platform platform = loadLinuxPlatform(std::move(configuration));
    expectEveryFacilitySet(platform);

    ASSERT_TRUE(hasLineWith(platform.missing, "マイクを使用できません"))
        << ::testing::PrintToString(platform.missing);
    EXPECT_TRUE(hasLineWith(platform.missing, "/nonexistent/mecab/dic"));
    EXPECT_FALSE(platform.audio->makeEngine()->inputFormat().isUsable());
    // A value from start() is the error, so the fallback engine has to refuse to start instead of
    // pretending to record.
    EXPECT_TRUE(platform.audio->makeEngine()->start().has_value());
    // The degraded tokenizer still covers the text, without readings.
    const auto tokens = platform.tokenizer->tokens(icu::UnicodeString(u"会議は4時"));
    // One token for the whole text marks the fallback; with a real dictionary the same text gives
    // more than one, as the next test checks.
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].latinTranscription, std::nullopt);
    for (const std::string& line : platform.missing) {
        // Each line is counted in the full list, itself included, so 1 means unique and a message
        // reported twice would give 2.
        EXPECT_EQ(std::count(platform.missing.begin(), platform.missing.end(), line), 1) << line;
    }
}

TEST(LinuxPlatform, TheSessionsServersAreUsed) {
    QUILLET_REQUIRE_DISPLAY();
    // Without this variable the checks below would depend on whatever audio server the machine
    // happens to have, so the test is skipped.
    if (!std::getenv("PULSE_SERVER")) {
        GTEST_SKIP() << "no audio server of the test session";
    }
    const Platform platform = loadLinuxPlatform({});
    // These checks pass for fallbacks too, since a Null form is not a null pointer. The checks on
    // the missing lines below are what show that the real servers were used.
    expectEveryFacilitySet(platform);
    // This binary is not a GUI application, so only the clipboard may be missing.
    EXPECT_LE(platform.missing.size(), 1u) << ::testing::PrintToString(platform.missing);
    EXPECT_FALSE(hasLineWith(platform.missing, "マイク"));
    EXPECT_FALSE(hasLineWith(platform.missing, "MeCab"));
    EXPECT_FALSE(hasLineWith(platform.missing, "D-Bus"));
    EXPECT_FALSE(hasLineWith(platform.missing, "X ディスプレイ"));
    EXPECT_EQ(platform.tokenizer->tokens(icu::UnicodeString(u"会議は4時")).size() > 1, true)
        << "the dictionary segments words";
    // Creating the tap goes further than the helper, which only checks that a tap object is made.
    EXPECT_TRUE(platform.makeKeyboardTap()->create([](const KeyboardTapEvent&) {}));
    EXPECT_EQ(platform.defaults->data("anything"), std::nullopt) << "no store given: an empty one in memory";
}

} // namespace
} // namespace quillet::platform
