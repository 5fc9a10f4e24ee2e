/*
 * Runs InsertionSpacingPolicy::spaced over a table of caret contexts and compares the whole
 * returned string with the expected one. A row pairs the text before the caret with the text to
 * insert and a language, and one parameterized test body serves the entire table, so another
 * context needs only another row. The English rows expect at most one space in front; the Japanese
 * rows expect the text back unchanged.
 */
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "insertion/InsertionSpacingPolicy.h"

using namespace quillet;

namespace {

struct SpacingCase {
    // Becomes the last part of the test's name, so it has to be unique and made of letters, digits
    // and underscores.
    const char* label;
    std::optional<std::string> before; // the text before the caret; nothing when it was not captured
    std::string text;
    RecognitionLanguage language;
    std::string inserted;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the label instead of the
// raw bytes of the struct.
void PrintTo(const SpacingCase& c, std::ostream* out) {
    *out << c.label;
}

const RecognitionLanguage en = RecognitionLanguage::english;
const RecognitionLanguage ja = RecognitionLanguage::japanese;

// The same character can call for either result: after he said "no" the straight quote closes and
// a space goes in, after said " it opens and none does. An empty string before the caret and
// std::nullopt both leave the text as it is.
const SpacingCase kCases[] = {
    {"AfterAWord", "on the linux desktop", "The quick brown fox", en, " The quick brown fox"},
    {"AfterASentenceEnd", "It works.", "Next one", en, " Next one"},
    {"AfterAQuestionMark", "Really?", "Yes", en, " Yes"},
    {"AfterAComma", "first,", "second", en, " second"},
    {"AfterANumber", "version 12", "is out", en, " is out"},
    {"AfterAClosingBracket", "(see above)", "then", en, " then"},
    {"AfterAClosingStraightQuote", "he said \"no\"", "and left", en, " and left"},
    {"AfterAClosingCurlyQuote", "\u201Cno\u201D", "and left", en, " and left"},
    {"AfterAnAccentedLetterWithItsMark", "cafe\u0301", "again", en, " again"},
    {"AfterAnEmoji", "nice \U0001F44D\uFE0F", "thanks", en, " thanks"},
    {"AfterJapaneseText", "日本語", "English", en, " English"},
    {"AfterASpace", "the end ", "Next", en, "Next"},
    {"AfterALineBreak", "first line\n", "Second", en, "Second"},
    {"AfterATab", "key\t", "value", en, "value"},
    {"AtTheStartOfTheField", "", "Hello", en, "Hello"},
    {"AfterAnOpeningBracket", "call (", "maybe", en, "maybe"},
    {"AfterAnOpeningStraightQuote", "said \"", "hello", en, "hello"},
    {"AfterAnOpeningStraightQuoteAtTheStart", "\"", "hello", en, "hello"},
    {"AfterAnOpeningCurlyQuote", "said \u201C", "hello", en, "hello"},
    {"AfterAHyphen", "well-", "known", en, "known"},
    {"AfterASlash", "src/", "main", en, "main"},
    {"AfterAJapaneseFullStop", "終わり。", "Next", en, "Next"},
    {"AfterAJapaneseClosingBracket", "「はい」", "yes", en, "yes"},
    {"TextBeginningWithAComma", "first", ", second", en, ", second"},
    {"TextBeginningWithAFullStop", "first", ".", en, "."},
    {"TextBeginningWithAClosingBracket", "(first", ") then", en, ") then"},
    {"TextBeginningWithASpace", "first", " second", en, " second"},
    {"TextBeginningWithAnOpeningBracket", "first", "(second)", en, " (second)"},
    {"EmptyText", "first", "", en, ""},
    {"NothingCaptured", std::nullopt, "Hello", en, "Hello"},
    {"JapaneseAfterAWord", "日本語", "です", ja, "です"},
    {"JapaneseAfterLatin", "Linux", "を使う", ja, "を使う"},
    {"JapaneseAfterASentenceEnd", "Done.", "次へ", ja, "次へ"},
};

class Spacing : public ::testing::TestWithParam<SpacingCase> {};

TEST_P(Spacing, OneSpaceOnlyWhereAnEnglishWordOrSentenceIsContinued) {
    const SpacingCase& c = GetParam();
    EXPECT_EQ(InsertionSpacingPolicy::spaced(c.text, c.before, c.language), c.inserted);
}

INSTANTIATE_TEST_SUITE_P(CaretContexts, Spacing, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

} // namespace
