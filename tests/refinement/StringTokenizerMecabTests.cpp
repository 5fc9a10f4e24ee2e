/*
 * Checks how StringTokenizerMecab splits text into segments and which Latin reading it gives them.
 * Every test goes through segments(), which turns tokens back into substrings and at the same time
 * checks that they join up without gaps and reach the end of the text. Most tests share the
 * tokenizer from the test support; the loading test and the missing-dictionary test build their
 * own. Positions are UTF-16 units of the caller's text.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/linux/tokenizer/StringTokenizerMecab.h"
#include "refinement/JapaneseTokenizer.h"
#include "text/UnicodeText.h"

namespace quillet {
namespace {

using platform::StringToken;

// The defaulted comparison lets whole vectors be compared with EXPECT_EQ. An absent reading is
// different from an empty one.
struct Segment {
    std::string text;
    std::optional<std::string> reading;
    bool operator==(const Segment&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Segment. Without it a failure would print raw bytes.
void PrintTo(const Segment& s, std::ostream* os) {
    *os << "«" << s.text << "»:" << s.reading.value_or("-");
}

std::vector<Segment> segments(const platform::StringTokenizer& tokenizer, std::string_view text) {
    const icu::UnicodeString u = text::toUnicode(text);
    std::vector<Segment> out;
    // Holds the end of the previous token. For "漢字の5時" the first token covers 0 to 2, so the next
    // must start at 2. White space therefore needs tokens of its own.
    int32_t expectedLocation = 0;
    for (const StringToken& token : tokenizer.tokens(u)) {
        EXPECT_EQ(token.location, expectedLocation) << "segments must be consecutive";
        EXPECT_GT(token.length, 0);
        expectedLocation = token.location + token.length;
        out.push_back(
            {text::toUtf8(u.tempSubString(token.location, token.length)), token.latinTranscription});
    }
    EXPECT_EQ(expectedLocation, u.length()) << "segments must cover the text";
    return out;
}

const platform::StringTokenizer& tokenizer() {
    return test::japaneseTokenizer();
}

TEST(StringTokenizerMecab, DictionaryIsLoaded) {
    // The Japanese cases of the edit filter depend on the real dictionary: without it, fail loudly.
    EXPECT_TRUE(platform::StringTokenizerMecab().isLoaded());
}

TEST(StringTokenizerMecab, SegmentsWithReadings) {
    EXPECT_EQ(
        segments(tokenizer(), "漢字の5時が多い"),
        (std::vector<Segment>{
            {"漢字", "kanji"}, {"の", "no"}, {"5", "go"}, {"時", "ji"}, {"が", "ga"}, {"多い", "ooi"}}));
    EXPECT_EQ(segments(tokenizer(), "誤字"), (std::vector<Segment>{{"誤字", "goji"}}));
    EXPECT_EQ(segments(tokenizer(), "きょうですね"),
              (std::vector<Segment>{{"きょう", "kyou"}, {"です", "desu"}, {"ね", "ne"}}));
}

TEST(StringTokenizerMecab, WhiteSpaceGapsBecomeSegments) {
    const std::vector<Segment> got = segments(tokenizer(), " はい  test\tOK\n");
    // The text has seven parts when "test" and "OK" stay whole, but the dictionary may split them
    // further. The checks thus look at the first three segments and the last.
    ASSERT_GE(got.size(), 7u);
    EXPECT_EQ(got.front(), (Segment{" ", std::nullopt}));
    EXPECT_EQ(got[1], (Segment{"はい", "hai"}));
    EXPECT_EQ(got[2], (Segment{"  ", std::nullopt}));
    EXPECT_EQ(got.back(), (Segment{"\n", std::nullopt}));
}

// The first segment has five units as written and four once composed. Were the composed length
// reported, the emoji would be looked for one unit too early.
TEST(StringTokenizerMecab, RangesReferToTheCallersText) {
    // «が» written decomposed (か + U+3099) is tagged in NFC, but the ranges count the original units.
    const std::vector<Segment> got = segments(tokenizer(), "か\u3099っこう😀に");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front().text, "か\u3099っこう");
    EXPECT_EQ(got.front().reading, "gakkou");
    EXPECT_EQ(got[1].text, "😀");
}

TEST(StringTokenizerMecab, UnknownKanaIsRomanized) {
    // Not in the dictionary: kana spells its own reading, anything else has none.
    const std::vector<Segment> got = segments(tokenizer(), "ぴゃぴゅぴょ");
    // Readings are joined before comparing, since where the tokenizer splits an unknown word is
    // not fixed.
    std::string reading;
    for (const Segment& s : got) {
        ASSERT_TRUE(s.reading) << s.text;
        reading += *s.reading;
    }
    EXPECT_EQ(reading, "pyapyupyo");
    EXPECT_EQ(segments(tokenizer(), "Xyzzy"), (std::vector<Segment>{{"Xyzzy", std::nullopt}}));
}

TEST(StringTokenizerMecab, ConcurrentCallsAgree) {
    const std::string text = "会議は3時からじゃなくて4時からです。はい、わかりました。";
    const std::vector<Segment> expected = segments(tokenizer(), text);
    // Sized before the threads start, so the references they hold stay valid, and each thread
    // writes to its own element.
    std::vector<std::vector<Segment>> results(8);
    {
        // The inner block matters: jthread joins when it is destroyed, so the threads are done
        // before the results are read.
        std::vector<std::jthread> threads;
        for (auto& result : results) {
            threads.emplace_back([&] {
                for (int k = 0; k < 50; ++k) {
                    result = segments(tokenizer(), text);
                }
            });
        }
    }
    for (const auto& result : results) {
        EXPECT_EQ(result, expected);
    }
}

// Without a dictionary the text is split at white space alone and no segment has a reading, not
// even pure kana.
TEST(StringTokenizerMecab, MissingDictionaryDegradesToRuns) {
    const platform::StringTokenizerMecab missing("/nonexistent/dictionary");
    EXPECT_FALSE(missing.isLoaded());
    EXPECT_EQ(segments(missing, "漢字の 5時"),
              (std::vector<Segment>{{"漢字の", std::nullopt}, {" ", std::nullopt}, {"5時", std::nullopt}}));
}

} // namespace
} // namespace quillet
