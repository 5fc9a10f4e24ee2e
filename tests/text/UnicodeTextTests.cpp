/*
 * Pins down the text helpers on UTF-8 input, mostly through tables of input and expected result.
 * Counting and cutting go by grapheme, comparison by canonical equivalence, and case mapping,
 * trimming and control removal by Unicode rules rather than ASCII ones. Escaped bytes spell out
 * sequences that an editor could silently normalize or hide.
 */
#include <gtest/gtest.h>

#include "text/UnicodeText.h"

using namespace quillet::text;

TEST(UnicodeText, GraphemeLengthCountsUserPerceivedCharacters) {
    struct Case {
        const char* text;
        size_t length;
    };
    // Neither bytes nor code points would give these lengths: man ZWJ woman is three code points
    // in eleven bytes, yet one character.
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"日本語", 3},
        {"e\xCC\x81", 1},                                    // e + combining acute
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 1},             // thumbs up + skin tone
        {"\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5", 1},             // flag JP (regional indicators)
        {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9", 1}, // man ZWJ woman
        {"a\r\nb", 3},                                       // CR LF is one character
        {"\xFF\xFE", 2},                                     // invalid bytes read as two U+FFFD
    };
    for (const Case& c : cases) {
        EXPECT_EQ(graphemeLength(c.text), c.length) << c.text;
    }
}

TEST(UnicodeText, PrefixAndSuffixNeverSplitACharacter) {
    // Four graphemes in eight bytes. The literal is split because b is a hex digit and would be
    // read as part of the \x81 escape.
    const std::string text = "ae\xCC\x81"
                             "b日";
    EXPECT_EQ(graphemePrefix(text, 2), "ae\xCC\x81");
    EXPECT_EQ(graphemeSuffix(text, 3), "e\xCC\x81"
                                       "b日");
    EXPECT_EQ(graphemePrefix(text, 0), "");
    EXPECT_EQ(graphemeSuffix(text, 0), "");
    // A count beyond the four graphemes returns the whole text.
    EXPECT_EQ(graphemePrefix(text, 99), text);
    EXPECT_EQ(graphemeSuffix(text, 99), text);
    EXPECT_EQ(graphemes(text), (std::vector<std::string>{"a", "e\xCC\x81", "b", "日"}));
}

TEST(UnicodeText, CanonicalEquality) {
    EXPECT_TRUE(canonicallyEqual("\xC3\xA9", "e\xCC\x81"));                    // é precomposed vs decomposed
    EXPECT_TRUE(canonicallyEqual("\xE3\x81\x8C", "\xE3\x81\x8B\xE3\x82\x99")); // が vs か + dakuten
    EXPECT_FALSE(canonicallyEqual("\xEF\xBC\xA1", "A")); // full-width A is only compatible
    EXPECT_EQ(nfc("e\xCC\x81"), "\xC3\xA9");
}

TEST(UnicodeText, LettersOrNumbers) {
    struct Case {
        const char* character;
        bool letterOrNumber;
    };
    // The Arabic-Indic digit and the Roman numeral rule out a check for ASCII digits alone. An
    // empty string has no character to classify, so it is false.
    const Case cases[] = {{"a", true},
                          {"Z", true},
                          {"7", true},
                          {"日", true},
                          {"ア", true},
                          {"٣", true},
                          {"Ⅻ", true},
                          {" ", false},
                          {"、", false},
                          {"!", false},
                          {"\xF0\x9F\x98\x80", false},
                          {"", false}};
    for (const Case& c : cases) {
        EXPECT_EQ(isLetterOrNumber(c.character), c.letterOrNumber) << c.character;
    }
}

TEST(UnicodeText, CaseMappingAndTrimming) {
    EXPECT_EQ(lowercased("ÀBC"), "àbc");
    // One character may become two, so the result can be longer than the input: six letters become
    // seven.
    EXPECT_EQ(uppercased("straße"), "STRASSE");
    EXPECT_TRUE(isLowercase("a"));
    EXPECT_FALSE(isLowercase("A"));
    // An ideograph has no case, so it does not count as lowercase.
    EXPECT_FALSE(isLowercase("日"));
    // U+3000, the ideographic space, is trimmed like the ASCII ones, while the space between the
    // words stays.
    EXPECT_EQ(trimmed(" \n\t be brief \u3000\n"), "be brief");
    EXPECT_EQ(trimmed(" \n "), "");
}

TEST(UnicodeText, ControlCharactersOtherThanTabAndLineFeedAreRemoved) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // The s suffix keeps embedded NULs; built from a plain literal, the string would end at the
    // first one.
    const Case cases[] = {
        {"NUL inside", "こん\0にちは"s, "こんにちは"},
        {"every C0 but tab and line feed", "a\x01\x07\x08\x0B\x0C\r\x1B\x1F!", "a!"},
        {"tab and line feed stay", "列1\t列2\n次", "列1\t列2\n次"},
        {"DEL", "x\x7Fy", "xy"},
        {"C1: U+0080, NEL U+0085, U+009F", "p\xC2\x80q\xC2\x85r\xC2\x9Fs", "pqrs"},
        {"a format character is no control", "a\u200Bz", "a\u200Bz"},
        {"only controls", "\0\x1B"s, ""},
        {"invalid bytes read as U+FFFD", "\xFF", "\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(withoutControlCharacters(c.text), c.expected) << c.name;
    }
}
