/*
 * Checks the clean-up that turns recognized speech into final text, mainly through a table of
 * inputs and expected outputs for TextPostProcessor::process. A row passes through the whole
 * chain: dictionary, spoken punctuation, fillers, punctuation repair, white space and capitals.
 * Its expected text therefore shows how the steps act together, and a change in one step can move
 * rows named after another. One more test calls the filler functions alone.
 */
#include <gtest/gtest.h>

#include "refinement/TextPostProcessor.h"

namespace quillet {
namespace {

// Both sides are free here, including empty ones: an entry with an empty spoken or replacement
// side has to leave the text as it was.
DictionaryEntry entry(std::string spoken, std::string replacement) {
    DictionaryEntry e;
    e.spoken = std::move(spoken);
    e.replacement = std::move(replacement);
    return e;
}

// One table row. The name becomes part of the test's name, so it must be unique and made of
// letters, digits or underscores; GoogleTest rejects others.
struct ProcessCase {
    const char* name;
    std::string input;
    std::vector<DictionaryEntry> dictionary;
    bool spokenPunctuation;
    RecognitionLanguage language;
    std::string expected;
};

// The fixture needs no state, since process is called with everything it uses. It exists to carry
// the parameter type.
class ProcessTest : public testing::TestWithParam<ProcessCase> {};

TEST_P(ProcessTest, GivesTheCleanText) {
    const ProcessCase& c = GetParam();
    EXPECT_EQ(TextPostProcessor::process(c.input, c.dictionary, c.spokenPunctuation, c.language), c.expected);
}

const auto ja = RecognitionLanguage::japanese;
// English rows expect a raised first letter where there is one: "umbrella" becomes "Umbrella",
// while digits and quotes are left alone. The sharp s grows to "SS", so the text can get longer.
// Under ja, "abc" stays as it is.
const auto en = RecognitionLanguage::english;

// Some rows depend on order. "ほげ" first becomes "まる" by the dictionary and then "。" as spoken
// punctuation. A spoken mark is replaced even inside a word, "まるでてんぷら" giving "。で、ぷら", unless an
// ASCII letter touches it. A filler needs a start, an end or a delimiter on both sides. In
// "えーと、あのー、本題" the first one takes its comma along, which leaves "あのー" for the rest of that pass,
// so it stays.
INSTANTIATE_TEST_SUITE_P(
    TextPostProcessor, ProcessTest,
    testing::Values(
        ProcessCase{"EmptyJapanese", "", {}, true, ja, ""},
        ProcessCase{"EmptyEnglish", "", {}, false, en, ""},
        // Dictionary entries run first, so spoken punctuation sees their output.
        ProcessCase{"ReplacementFeedsSpokenPunctuation", "ほげ", {entry("ほげ", "まる")}, true, ja, "。"},
        ProcessCase{
            "EmptyReplacementDeletesNothing", "東京タワー", {entry("東京", "")}, false, ja, "東京タワー"},
        ProcessCase{"EmptySpokenSkipped", "東京", {entry("", "x")}, false, ja, "東京"},
        ProcessCase{"LaterEntriesSeeEarlierOutput", "a", {entry("a", "b"), entry("b", "c")}, false, ja, "c"},
        ProcessCase{
            "DictionaryIsCaseSensitive", "Swift swift", {entry("swift", "Swift")}, false, en, "Swift Swift"},
        // "é" precomposed in the text, decomposed in the entry: canonically equal, so it matches.
        ProcessCase{"DictionaryMatchesCanonicalEquivalents",
                    "caf\u00e9 time",
                    {entry("cafe\u0301", "coffee")},
                    false,
                    en,
                    "Coffee time"},
        ProcessCase{"SpokenPunctuationInsideWords", "まるでてんぷら", {}, true, ja, "。で、ぷら"},
        ProcessCase{"LineBreakWord", "はいかいぎょういいえ", {}, true, ja, "はい\nいいえ"},
        ProcessCase{"AsciiLetterGuardsBefore", "Aまる", {}, true, ja, "Aまる"},
        ProcessCase{"AsciiLetterGuardsAfter", "まるB", {}, true, ja, "まるB"},
        ProcessCase{"SpokenPunctuationOff", "まる", {}, false, ja, "まる"},
        ProcessCase{"SpokenPunctuationNotInEnglish", "まる", {}, true, en, "まる"},
        ProcessCase{"LeadingFiller", "えーと、会議は3時からです", {}, false, ja, "会議は3時からです"},
        ProcessCase{"FillerAfterFullStopKeepsIt", "はい。えー、そうです", {}, false, ja, "はい。そうです"},
        ProcessCase{"FillerWithoutDelimiterStays", "このえーと", {}, false, ja, "このえーと"},
        ProcessCase{"SecondFillerLosesItsDelimiter", "えーと、あのー、本題", {}, false, ja, "あのー、本題"},
        ProcessCase{"FillerAtEnd", "そうです。えーと", {}, false, ja, "そうです。"},
        ProcessCase{"FillerAfterIdeographicSpace",
                    "はい\u3000えー\u3000そうです",
                    {},
                    false,
                    ja,
                    "はい\u3000そうです"},
        ProcessCase{"DoubleCommaRepaired", "そうですね、、はい", {}, false, ja, "そうですね、はい"},
        ProcessCase{"LeadingCommaRemoved", "、はい", {}, false, ja, "はい"},
        ProcessCase{"CommaAfterFullStopRemoved", "はい。、いいえ", {}, false, ja, "はい。いいえ"},
        ProcessCase{"EnglishUm", "um, I think so", {}, false, en, "I think so"},
        ProcessCase{"EnglishHmmWithFullStop", "Hmm. OK", {}, false, en, "OK"},
        ProcessCase{"EnglishWordBoundary", "umbrella", {}, false, en, "Umbrella"},
        ProcessCase{"EnglishUppercaseFillerStays", "UM", {}, false, en, "UM"},
        ProcessCase{
            "EnglishSoBasically", "So, basically, the roof is done", {}, false, en, "The roof is done"},
        ProcessCase{"EnglishSoAloneStays", "So, we start", {}, false, en, "So, we start"},
        ProcessCase{"EnglishYouKnow", "you know, it works", {}, false, en, "It works"},
        ProcessCase{"EnglishYouKnowOnlyAtStart",
                    "it works, you know, fine",
                    {},
                    false,
                    en,
                    "It works, you know, fine"},
        ProcessCase{"JapaneseFillersNotInEnglish", "えーと、はい", {}, false, en, "えーと、はい"},
        ProcessCase{"CollapsesSpaces", "a  b\t\tc", {}, false, ja, "a b c"},
        ProcessCase{"SpacesAroundLineFeed", "a \t\n  b", {}, false, ja, "a\nb"},
        ProcessCase{"IdeographicSpaceKeptInsideTrimmedAtEnds",
                    "\u3000a\u3000\u3000b\u3000",
                    {},
                    false,
                    ja,
                    "a\u3000\u3000b"},
        ProcessCase{"EnglishCapitalizesSharpS", "\u00dfe", {}, false, en, "SSe"},
        ProcessCase{"EnglishDigitFirstUnchanged", "3 apples", {}, false, en, "3 apples"},
        ProcessCase{"EnglishPunctuationFirstUnchanged", "\"quote\"", {}, false, en, "\"quote\""},
        ProcessCase{"JapaneseNeverRecased", "abc", {}, false, ja, "abc"}),
    [](const testing::TestParamInfo<ProcessCase>& info) { return info.param.name; });

// Called alone, these functions drop the filler, its delimiter and the spaces right behind it.
// Double and trailing spaces stay, and "hello" gets no capital: those steps belong to process, so
// a caller that skips it has to do them itself.
TEST(TextPostProcessor, FillerFunctionsAloneLeaveWhiteSpace) {
    EXPECT_EQ(TextPostProcessor::removeFillers("えー、 a  b "), "a  b ");
    EXPECT_EQ(TextPostProcessor::removeEnglishFillers("uh  hello  "), "hello  ");
}

} // namespace
} // namespace quillet
