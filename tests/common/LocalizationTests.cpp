/*
 * Checks that a text without a translation is returned as it is, and how the numbered and
 * unnumbered placeholders of a format take their arguments.
 */
#include <gtest/gtest.h>

#include "common/Localization.h"

using quillet::formatPlaceholders;
using quillet::localized;
using quillet::localizedFormat;

TEST(Localization, MissingTranslationShowsTheJapaneseText) {
    EXPECT_EQ(localized("待機中"), "待機中");
    EXPECT_EQ(localizedFormat("清書できませんでした: %@", {"接続できません"}),
              "清書できませんでした: 接続できません");
}

TEST(Localization, Placeholders) {
    struct Case {
        const char* format;
        std::vector<std::string> arguments;
        const char* expected;
    };
    // A placeholder without an argument stays as written: "%3$@" with one argument is returned
    // unchanged, and the second "%@" survives when only "x" is given. "%%" gives one percent sign.
    const Case cases[] = {
        {"%1$@・%2$@",
         {"入力を確認しました", "清書が時間切れのため生文字を使用"},
         "入力を確認しました・清書が時間切れのため生文字を使用"},
        {"%2$@ then %1$@", {"a", "b"}, "b then a"},
        {"%@ and %@", {"x", "y"}, "x and y"},
        {"%@ and %@", {"x"}, "x and %@"},
        {"100%% %@", {"done"}, "100% done"},
        {"%3$@", {"a"}, "%3$@"},
        {"trailing %", {}, "trailing %"},
        {"%@", {"%1$@"}, "%1$@"}, // substituted text is not formatted again
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formatPlaceholders(c.format, c.arguments), c.expected) << c.format;
    }
}
