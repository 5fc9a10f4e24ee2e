/*
 * Runs malformed, unusual and very long texts through the refinement rules and checks that the
 * calls return and that the text they build is valid UTF-8. Each input is first post-processed in
 * every language, and that result goes to the validator and the utterance wrapper. The merge and
 * the prompt builder then get the input as it was. A separate test hands UTF-16 straight to the
 * tokenizer.
 */
#include <gtest/gtest.h>

#include "platform/StringTokenizer.h"
#include "refinement/JapaneseEditFilter.h"
#include "refinement/JapaneseTokenizer.h"
#include "refinement/PolishedTextValidator.h"
#include "refinement/PromptBuilder.h"
#include "refinement/TextPostProcessor.h"
#include "text/UnicodeText.h"

namespace quillet {
namespace {

std::string repeated(std::string_view piece, size_t times) {
    std::string out;
    for (size_t k = 0; k < times; ++k) {
        out += piece;
    }
    return out;
}

// Decoding turns malformed bytes into U+FFFD, so encoding again gives the same bytes only when the
// text was well formed.
bool isValidUtf8(const std::string& text) {
    return text::toUtf8(text::toUnicode(text)) == text;
}

struct BadInput {
    // Ends up in the gtest name, so it must be unique and hold only ASCII letters, digits or
    // underscores.
    const char* name;
    std::string text;
};

// The explicit length 6 keeps the NUL and what follows it, where a plain literal would end at "a".
// The long Japanese text is 100000 / 18 + 1 = 5556 copies of 18 characters, or 100,008.
const BadInput kBadInputs[] = {
    {"InvalidUtf8", "\xff\xfe\xc3(\xe3\x81会議\x80"},
    {"EncodedLoneSurrogates", "\xed\xa0\x80は\xed\xbf\xbfい"},
    {"TruncatedSequence", "えーと、\xe3\x81"},
    {"CombiningMarksOnly", "\u0301\u0308\u3099\u0323\u0301"},
    {"EmojiOnly", "😀👨‍👩‍👧🇯🇵🏳️‍🌈"},
    {"ControlCharacters", std::string("a\0b\x01\x7f\n", 6)},
    {"LongJapaneseTranscript", repeated("えーと、会議は3時からです。 まる ", 100000 / 18 + 1)},
    {"LongRunOfSpaces", std::string(100000, ' ') + "x"},
    {"LongEnglishTranscript", repeated("um, so we start at 3 pm you know ", 100000 / 32 + 1)},
};

class BadInputTest : public testing::TestWithParam<BadInput> {};

TEST_P(BadInputTest, EveryRuleGivesValidTextAndReturns) {
    const std::string& input = GetParam().text;
    for (const RecognitionLanguage language : RecognitionLanguage::allCases()) {
        const std::string processed = TextPostProcessor::process(input, {}, true, language);
        EXPECT_TRUE(isValidUtf8(processed));
        // Against itself no edit exists: Japanese gives nothing (the raw text stands), English the text
        // whole unless it has no word. Against a short rewrite the alignment (or its cap) runs.
        const std::optional<std::string> same =
            PolishedTextValidator::accepted(processed, processed, language, test::japaneseTokenizer());
        if (language == RecognitionLanguage::japanese) {
            EXPECT_FALSE(same.has_value());
        } else {
            EXPECT_TRUE(!same || *same == processed);
        }
        EXPECT_TRUE(isValidUtf8(PromptBuilder::wrapUtterance(processed, language)));
        // The bad text is tried as the rewrite's source and then as the rewrite itself. The
        // results are dropped: these calls only have to return.
        PolishedTextValidator::accepted(processed, "はい、会議です。😀", language, test::japaneseTokenizer());
        PolishedTextValidator::accepted("はい、会議です。", processed, language, test::japaneseTokenizer());
    }
    // Invalid sequences read as U+FFFD, so an unchanged text comes back in its repaired form.
    EXPECT_TRUE(JapaneseEditFilter::merge(input, input, test::japaneseTokenizer()) ==
                text::toUtf8(text::toUnicode(input)));
    EXPECT_TRUE(
        isValidUtf8(JapaneseEditFilter::merge(input, "会議は4時からです", test::japaneseTokenizer())));

    WordloomSettings settings(std::vector<std::string>{});
    settings.customInstructions = input;
    settings.deepContextEnabled = true;
    const std::string built =
        PromptBuilder::build(settings, input, DeepContext{input, input, input, input}, 800);
    EXPECT_TRUE(isValidUtf8(built));
}

INSTANTIATE_TEST_SUITE_P(Refinement, BadInputTest, testing::ValuesIn(kBadInputs),
                         [](const testing::TestParamInfo<BadInput>& info) { return info.param.name; });

TEST(BadInput, TokenizerCoversLoneSurrogatesInUtf16) {
    // A UTF-16 text can hold a lone surrogate even though UTF-8 cannot.
    icu::UnicodeString text(u"は");
    text.append(char16_t(0xD800));
    // Keeps the surrogates apart, since D800 directly followed by DC00 would be a valid pair.
    text.append(u"い");
    text.append(char16_t(0xDC00));
    int32_t covered = 0;
    for (const platform::StringToken& token : test::japaneseTokenizer().tokens(text)) {
        // Each token must start where the one before ended, so a gap or an overlap fails here; the
        // total after the loop catches a missing tail.
        EXPECT_EQ(token.location, covered);
        covered += token.length;
    }
    EXPECT_EQ(covered, text.length());
}

} // namespace
} // namespace quillet
