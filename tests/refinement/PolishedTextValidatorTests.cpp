/*
 * Checks which rewrites the validator accepts and what text it then returns. The table runs raw
 * and polished pairs through the same entry point for both languages: an English rewrite is taken
 * or refused whole, while a Japanese one can be taken in part. The last test pins down the English
 * word splitting and the normalizing on their own.
 */
#include <gtest/gtest.h>

#include "refinement/JapaneseTokenizer.h"
#include "refinement/PolishedTextValidator.h"

namespace quillet {
namespace {

struct ValidatorCase {
    const char* name;
    std::string raw;
    std::string polished;
    RecognitionLanguage language;
    // The exact text to be returned, with its case and punctuation, or no value when the rewrite
    // is refused.
    std::optional<std::string> expected;
};

class ValidatorTest : public testing::TestWithParam<ValidatorCase> {};

TEST_P(ValidatorTest, Accepts) {
    const ValidatorCase& c = GetParam();
    EXPECT_EQ(PolishedTextValidator::accepted(c.raw, c.polished, c.language, test::japaneseTokenizer()),
              c.expected);
}

const auto ja = RecognitionLanguage::japanese;
const auto en = RecognitionLanguage::english;
const std::optional<std::string> rejected;

INSTANTIATE_TEST_SUITE_P(
    PolishedTextValidator, ValidatorTest,
    testing::Values(
        ValidatorCase{"FillersDropped", "um so I think we should go", "I think we should go.", en,
                      "I think we should go."},
        ValidatorCase{"CueAllowsDroppingWords", "we need five chairs I mean six chairs",
                      "We need six chairs.", en, "We need six chairs."},
        ValidatorCase{"WithoutCueDroppingIsRejected", "we need five chairs six chairs", "We need six chairs.",
                      en, rejected},
        ValidatorCase{"CueIsCaseInsensitive", "Actually the meeting is at three", "The meeting is at three.",
                      en, "The meeting is at three."},
        ValidatorCase{"AddedArticleRejected", "send file", "Send the file.", en, rejected},
        ValidatorCase{"ContractionRejected", "I will", "I'll", en, rejected},
        ValidatorCase{"WordRepeatedMoreOftenRejected", "go", "Go go.", en, rejected},
        ValidatorCase{"TenThirty", "ten thirty", "10:30", en, "10:30"},
        ValidatorCase{"ThreePm", "three pm", "3 p.m.", en, "3 p.m."},
        ValidatorCase{"OnlyListedEquivalences", "two thirty", "2:30", en, rejected},
        ValidatorCase{"DroppableYou", "I told you", "I told", en, "I told"},
        ValidatorCase{"OrderIsFree", "is it open", "It is open.", en, "It is open."},
        ValidatorCase{"EmptyPolishedRejected", "hello", "", en, rejected},
        ValidatorCase{"PunctuationOnlyPolishedRejected", "hello", "...", en, rejected},
        ValidatorCase{"EmptyRawRejected", "", "Hello.", en, rejected},
        ValidatorCase{"JapanesePunctuationOnlyRewrite", "はいわかりました", "。、　", ja, rejected},
        ValidatorCase{"JapaneseEverythingReverted", "会議です", "明日の会議です", ja, rejected},
        ValidatorCase{"JapaneseMerged", "はいわかりました", "はい、わかりました。", ja,
                      "はい、わかりました。"},
        ValidatorCase{"JapaneseHomophone", "漢字の5時が多い", "漢字の誤字が多い", ja, "漢字の誤字が多い"},
        // English rules do not apply to Japanese and vice versa.
        ValidatorCase{"JapaneseIsNotAllOrNothing", "はいわかりました会議は明日",
                      "はい、わかりました打ち合わせは明日", ja, "はい、わかりました会議は明日"}),
    [](const testing::TestParamInfo<ValidatorCase>& info) { return info.param.name; });

TEST(PolishedTextValidator, EnglishTokensSplitAtEveryNonLetter) {
    // The apostrophe and the hyphen split words, so "Don't" gives "don" and "t". Tokens are
    // lower-cased and the digit 3 becomes "three", which lets a written digit match the spoken
    // word.
    EXPECT_EQ(PolishedTextValidator::englishTokens("Don't stop-now, 3 PM!"),
              (std::vector<std::string>{"don", "t", "stop", "now", "three", "pm"}));
    // Normalizing lower-cases and drops spaces, punctuation and emoji, but keeps kanji and leaves
    // the full-width ５ as it is instead of folding it to 5.
    EXPECT_EQ(PolishedTextValidator::normalized("Hi, 世界 😀 ５!"), "hi世界５");
}

} // namespace
} // namespace quillet
