#include <gtest/gtest.h>

#include <map>
#include <random>

#include "refinement/JapaneseEditFilter.h"
#include "refinement/JapaneseTokenizer.h"
#include "refinement/ReferenceAlignment.h"
#include "text/UnicodeText.h"

namespace quillet {
namespace {

using JapaneseEditFilter::Hunk;

const platform::StringTokenizer& tokenizer() {
    return test::japaneseTokenizer();
}

std::string repeated(std::string_view piece, size_t characters) {
    std::string out;
    while (text::graphemeLength(out) < characters) {
        out += piece;
    }
    return text::graphemePrefix(out, characters);
}

struct MergeCase {
    const char* name;
    std::string raw;
    std::string polished;
    std::string expected;
};

class MergeTest : public testing::TestWithParam<MergeCase> {};

TEST_P(MergeTest, TakesOnlyTheAllowedEdits) {
    const MergeCase& c = GetParam();
    EXPECT_EQ(JapaneseEditFilter::merge(c.raw, c.polished, tokenizer()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    JapaneseEditFilter, MergeTest,
    testing::Values(
        MergeCase{"Identical", "今日は晴れです", "今日は晴れです", "今日は晴れです"},
        MergeCase{"PunctuationAdded", "はいわかりました", "はい、わかりました。", "はい、わかりました。"},
        MergeCase{"QuestionMarkRestyled", "本当ですか？", "本当ですか?", "本当ですか?"},
        MergeCase{"QuestionMarkDropped", "本当ですか？", "本当ですか。", "本当ですか？"},
        MergeCase{"NewContentReverted", "会議です", "明日の会議です", "会議です"},
        MergeCase{"SingleFillerDeleted", "なんか、いい感じです", "いい感じです", "いい感じです"},
        MergeCase{"HomophoneFixed", "漢字の5時が多い", "漢字の誤字が多い", "漢字の誤字が多い"},
        MergeCase{"KanaToKanji", "きょうは晴れ", "今日は晴れ", "今日は晴れ"},
        MergeCase{"DifferentReadingReverted", "会議を始めます", "打ち合わせを始めます", "会議を始めます"},
        MergeCase{"PartialSalvage", "きょうですね", "今日", "今日ですね"},
        MergeCase{"SelfCorrectionKeepsEnough", "会議は3時からじゃなくて4時からです", "会議は4時からです。",
                  "会議は4時からです。"},
        MergeCase{"SelfCorrectionDeletesTooMuch", "3時じゃなくて4時です", "4時です。",
                  "3時じゃなくて4時です"},
        MergeCase{"EmptyRawStaysEmpty", "", "こんにちは", ""},
        MergeCase{"EmptyRewriteKeepsRaw", "こんにちは", "", "こんにちは"},
        // Only mixed edits: the punctuation is taken, the paraphrase is not.
        MergeCase{"MixedEdits", "はいわかりました会議は明日", "はい、わかりました打ち合わせは明日",
                  "はい、わかりました会議は明日"}),
    [](const testing::TestParamInfo<MergeCase>& info) { return info.param.name; });

TEST(JapaneseEditFilter, AlignsAtTheCapAndNotAbove) {
    const std::string raw = repeated("はい、わかりました。", 2000);
    // The final full stop restyled as an exclamation mark: allowed, so only an alignment can produce
    // this text. (Compared as booleans: a failure must not print 12 kB of text.)
    const std::string polished = text::graphemePrefix(raw, 1999) + "！";
    ASSERT_EQ(text::graphemeLength(polished), 2000u);
    EXPECT_TRUE(JapaneseEditFilter::merge(raw, polished, tokenizer()) == polished);

    // One character more is 4,002,000 cells: the raw text comes back untouched.
    EXPECT_TRUE(JapaneseEditFilter::merge(raw, polished + "。", tokenizer()) == raw);
}

TEST(JapaneseEditFilter, TieBreakPrefersInsertion) {
    const std::vector<uint32_t> ab = {'a', 'b'};
    const std::vector<uint32_t> ba = {'b', 'a'};
    const std::vector<Hunk> expected = {{{0, 0}, {0, 1}}, {{1, 2}, {2, 2}}};
    EXPECT_EQ(JapaneseEditFilter::diff(ab, ba), expected);
    EXPECT_EQ(JapaneseEditFilter::referenceDiff(ab, ba), expected);
}

TEST(JapaneseEditFilter, DiffOfEmptySides) {
    const std::vector<uint32_t> none;
    const std::vector<uint32_t> three = {1, 2, 3};
    EXPECT_TRUE(JapaneseEditFilter::diff(none, none).empty());
    EXPECT_EQ(JapaneseEditFilter::diff(none, three), (std::vector<Hunk>{{{0, 0}, {0, 3}}}));
    EXPECT_EQ(JapaneseEditFilter::diff(three, none), (std::vector<Hunk>{{{0, 3}, {0, 0}}}));
    EXPECT_TRUE(JapaneseEditFilter::diff(three, three).empty());
}

// Random texts over a mixed alphabet (kana, kanji, Latin, digits, punctuation, emoji, a combining
// sequence), some related by edits, some unrelated, of lengths around and across 64-character words.
TEST(JapaneseEditFilter, FastDiffMatchesTheFullTableWalk) {
    const std::vector<std::string> alphabet = {"あ", "い", "う", "の", "は", "ー",      "会",
                                               "議", "時", "a",  "b",  "Z",  "5",       "５",
                                               "、", "。", "？", " ",  "😀",  "e\u0301", "\u00e9"};
    std::mt19937 random(20261218);
    std::map<std::string, uint32_t> numbers;
    auto numbered = [&](const std::vector<std::string>& characters) {
        std::vector<uint32_t> out;
        for (const std::string& c : characters) {
            out.push_back(numbers.try_emplace(text::nfc(c), uint32_t(numbers.size())).first->second);
        }
        return out;
    };
    auto randomText = [&](size_t length, size_t alphabetSize) {
        std::vector<std::string> out;
        for (size_t k = 0; k < length; ++k) {
            out.push_back(alphabet[random() % alphabetSize]);
        }
        return out;
    };
    auto edited = [&](std::vector<std::string> characters, size_t edits, size_t alphabetSize) {
        for (size_t k = 0; k < edits; ++k) {
            const size_t at = characters.empty() ? 0 : random() % (characters.size() + 1);
            switch (random() % 3) {
            case 0:
                characters.insert(characters.begin() + long(at), alphabet[random() % alphabetSize]);
                break;
            case 1:
                if (at < characters.size()) {
                    characters.erase(characters.begin() + long(at));
                }
                break;
            default:
                if (at < characters.size()) {
                    characters[at] = alphabet[random() % alphabetSize];
                }
            }
        }
        return characters;
    };
    size_t pairs = 0;
    for (int round = 0; round < 600; ++round) {
        const size_t alphabetSize = round % 3 == 0 ? 2 : alphabet.size(); // two letters give many ties
        const size_t length = round % 50 == 0 ? 700 + random() % 400 : random() % 200;
        const std::vector<std::string> raw = randomText(length, alphabetSize);
        const std::vector<std::string> polished = round % 4 == 0
                                                      ? randomText(random() % 200, alphabetSize)
                                                      : edited(raw, 1 + random() % 12, alphabetSize);
        std::vector<uint32_t> x = numbered(raw);
        std::vector<uint32_t> y = numbered(polished);
        if (round % 2 == 1) {
            // Scattered numbers take the diff's path for sparse character numbers.
            for (auto* text : {&x, &y}) {
                for (uint32_t& c : *text) {
                    c = c * 2654435761u + 12345u;
                }
            }
        }
        ASSERT_EQ(JapaneseEditFilter::diff(x, y), JapaneseEditFilter::referenceDiff(x, y))
            << "round " << round;
        ++pairs;
    }
    EXPECT_EQ(pairs, 600u);
}

TEST(JapaneseEditFilter, ExpandWidensToSharedBoundariesAndJoins) {
    // Raw and polished agree on boundaries 0, 2, 4, 8: the first hunk moves its start back to 2, the
    // second moves its start back to 4, touches the first and is joined with it, then ends at 8.
    const std::vector<Hunk> hunks = {{{3, 4}, {3, 4}}, {{5, 6}, {5, 6}}};
    EXPECT_EQ(JapaneseEditFilter::expand(hunks, 8, 8, {0, 2, 4, 8}, {0, 2, 4, 8}),
              (std::vector<Hunk>{{{2, 8}, {2, 8}}}));
    // A boundary only one text has does not count. The first hunk's end finds none before the next
    // hunk and stays; the second hunk's start finds none before the first hunk's end and stays.
    EXPECT_EQ(JapaneseEditFilter::expand({{{1, 2}, {1, 2}}, {{4, 5}, {4, 5}}}, 8, 8, {0, 2, 8}, {0, 1, 8}),
              (std::vector<Hunk>{{{0, 2}, {0, 2}}, {{4, 8}, {4, 8}}}));
    // Widening never crosses the start of the next hunk of the diff.
    EXPECT_EQ(JapaneseEditFilter::expand({{{1, 2}, {1, 2}}, {{3, 4}, {3, 4}}}, 6, 6, {0, 4, 6}, {0, 4, 6}),
              (std::vector<Hunk>{{{0, 2}, {0, 2}}, {{3, 4}, {3, 4}}}));
}

TEST(JapaneseEditFilter, TokenBoundariesAreCharacterIndices) {
    // «😀» is two UTF-16 units but one character; the boundaries count characters.
    EXPECT_EQ(JapaneseEditFilter::tokenBoundaries("😀漢字の", tokenizer()),
              (std::vector<int32_t>{0, 1, 3, 4}));
    EXPECT_EQ(JapaneseEditFilter::tokenBoundaries("", tokenizer()), (std::vector<int32_t>{0}));
}

struct ReadingCase {
    std::string text;
    std::string expected;
};

TEST(JapaneseEditFilter, Readings) {
    const ReadingCase cases[] = {
        {"15", "ichigo"},   {"５時", "goji"},    {"誤字", "goji"},   {"今日", "kyou"},
        {"きょう", "kyou"}, {"東京", "toukyou"}, {"Swift", "swift"}, {"", ""},
    };
    for (const ReadingCase& c : cases) {
        EXPECT_EQ(JapaneseEditFilter::reading(c.text, tokenizer()), c.expected) << c.text;
    }
}

struct AllowedCase {
    std::string removed;
    std::string inserted;
    bool hasCue;
    bool expected;
};

TEST(JapaneseEditFilter, IsAllowed) {
    const AllowedCase cases[] = {
        {"？", "?", false, true},
        {"？", "。", false, false},
        {"", "、", false, true},
        {"、", "", false, true},
        {"", "明日の", false, false},
        {"えーと、", "", false, true},
        {"あのその", "", false, false},
        {"あのその", "", true, true},
        {"会議", "打ち合わせ", false, false},
        {"5時", "誤字", false, true},
        {"会議", "会議。", false, true},
        // Nine content characters: too long to compare readings, even when they agree.
        {"あいうえおかきくけ", "アイウエオカキクケ", false, false},
        {"あいうえおかきく", "アイウエオカキク", false, true},
    };
    for (const AllowedCase& c : cases) {
        EXPECT_EQ(JapaneseEditFilter::isAllowed(c.removed, c.inserted, c.hasCue, tokenizer()), c.expected)
            << c.removed << " -> " << c.inserted;
    }
}

TEST(JapaneseEditFilter, PartialSubstitution) {
    EXPECT_EQ(JapaneseEditFilter::partialSubstitution("きょうですね", "今日", tokenizer()), "今日ですね");
    EXPECT_EQ(JapaneseEditFilter::partialSubstitution("それはきょう", "今日", tokenizer()), "それは今日");
    // A part whose content already is the inserted text is no substitution.
    EXPECT_EQ(JapaneseEditFilter::partialSubstitution("今日です", "今日", tokenizer()), std::nullopt);
    EXPECT_EQ(JapaneseEditFilter::partialSubstitution("きょうですね", "。", tokenizer()), std::nullopt);
}

TEST(JapaneseEditFilter, ContentKeepsLettersNumbersAndProlongedSoundMark) {
    EXPECT_EQ(JapaneseEditFilter::content("えー、テスト 1！ a?"), "えーテスト1a");
}

} // namespace
} // namespace quillet
