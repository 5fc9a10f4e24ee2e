/*
 * Builds one valid settings document and one valid history document, damages copies of them at
 * random, and feeds the results to both readers. Each reader also gets the other's documents,
 * since stored bytes may be well-formed JSON of the wrong kind. A second test replaces the random
 * damage with fixed extreme inputs such as very deep nesting, overflowing numbers and embedded
 * NULs. Settings that come back must lie inside the numeric ranges, whatever the input was.
 */
#include <gtest/gtest.h>

#include <random>

#include "storage/WordloomHistory.h"
#include "storage/WordloomSettings.h"

// Whatever bytes are stored, reading them gives a usable value: defaults or an empty history at
// worst, never a crash or an escaping exception, and a settings record always within its bounds.

namespace {

using quillet::Bytes;
using quillet::HistoryItem;
using quillet::WordloomHistory;
using quillet::WordloomSettings;

// The multi-byte texts and the empty replacement give the mutations sequences to cut through and
// an edge value to start from.
Bytes validSettings() {
    WordloomSettings s(std::vector<std::string>{"ja"});
    s.dictionary = {{quillet::Uuid::random(), "くいる", "Quillet"}, {quillet::Uuid::random(), "a", ""}};
    s.applicationStyles = {{quillet::Uuid::random(), "org.kde.kate", "Kate", "短く", true}};
    s.customInstructions = "丁寧に";
    return *s.encoded();
}

Bytes validHistory() {
    WordloomHistory h;
    for (int i = 0; i < 5; ++i) {
        h.items.push_back(HistoryItem{quillet::Uuid::random(), quillet::Date{1000.0 + i}, "Kate",
                                      "えーと今日は", "今日は"});
    }
    return *h.encoded();
}

// Applies one to four edits in a row, each working on the result of the one before. The loop stops
// once the text is empty, because a truncation at 0 can leave nothing and `rng() % out.size()`
// would then divide by zero.
Bytes mutate(const Bytes& input, std::mt19937& rng) {
    Bytes out = input;
    std::uniform_int_distribution<int> op(0, 7);
    std::uniform_int_distribution<int> byte(0, 255);
    const int mutations = 1 + int(rng() % 4);
    for (int m = 0; m < mutations && !out.empty(); ++m) {
        const size_t at = rng() % out.size();
        switch (op(rng)) {
        case 0: // flip a byte
            out[at] = char(byte(rng));
            break;
        case 1: // truncate
            out.resize(at);
            break;
        case 2: // insert random bytes
            for (int i = 0, n = 1 + int(rng() % 8); i < n; ++i) {
                out.insert(out.begin() + long(at), char(byte(rng)));
            }
            break;
        case 3: // delete a run
            out.erase(at, 1 + rng() % 16);
            break;
        case 4: // a huge number
            out.insert(at, "1" + std::string(400, '9') + "e99999");
            break;
        case 5: // invalid UTF-8 and a lone surrogate escape
            out.insert(at, "\xC3\x28\xED\xA0\x80\\ud800");
            break;
        case 6: // duplicate a slice
            // `substr` and `erase` cut their count at the end of the string, so a run that starts
            // near the end needs no check of its own.
            out.insert(at, out.substr(rng() % out.size(), 1 + rng() % 32));
            break;
        case 7: // swap structural characters
            for (char& c : out) {
                if (c == '{' && rng() % 3 == 0) {
                    c = '[';
                }
            }
            break;
        }
    }
    return out;
}

void expectWithinBounds(const WordloomSettings& s) {
    EXPECT_GE(s.skipPolishingBelowCharacters, 0);
    EXPECT_LE(s.skipPolishingBelowCharacters, 10000);
    EXPECT_GE(s.historyLimit, 1);
    EXPECT_LE(s.historyLimit, 10000);
    EXPECT_GE(s.polishingTimeoutSeconds, 0.25);
    EXPECT_LE(s.polishingTimeoutSeconds, 60.0);
    EXPECT_GE(s.pasteboardRestoreDelaySeconds, 0.5);
    EXPECT_LE(s.pasteboardRestoreDelaySeconds, 10.0);
}

TEST(StoredBytesFuzz, MutatedDocumentsNeverBreakTheReaders) {
    // The seed fixes this generator, but the ids in the documents come from `Uuid::random()`, so
    // the document printed on failure is the thing to keep for reproducing it.
    std::mt19937 rng(20261218);
    const Bytes settings = validSettings();
    const Bytes history = validHistory();
    for (int round = 0; round < 4000; ++round) {
        const Bytes s = mutate(settings, rng);
        const Bytes h = mutate(history, rng);
        WordloomSettings loaded(std::vector<std::string>{});
        ASSERT_NO_THROW(loaded = WordloomSettings::load(s, {"en"})) << s;
        expectWithinBounds(loaded);
        // What was read encodes and reads back to the same record.
        ASSERT_NO_THROW(EXPECT_EQ(WordloomSettings::load(loaded.encoded(), {"en"}), loaded));
        ASSERT_NO_THROW(WordloomHistory::load(h)) << h;
        ASSERT_NO_THROW(WordloomHistory::load(s));
        ASSERT_NO_THROW(WordloomSettings::load(h, {"en"}));
    }
}

TEST(StoredBytesFuzz, HostileDocuments) {
    std::mt19937 rng(7);
    // Positions matter: the checks after the loop pick documents 6 (the timeout of 1e400) and 7
    // (the item dated 1e999) by index. Append new documents instead of inserting them before
    // those. The explicit length 23 on the last one keeps the text behind its NUL, which a plain C
    // string would lose.
    std::vector<Bytes> documents{
        std::string(200000, '['),
        std::string(200000, '[') + std::string(200000, ']'),
        "{\"items\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
        "{\"dictionary\":" + std::string(100000, '{'),
        "{\"historyLimit\":1" + std::string(5000, '0') + "}",
        "{\"historyLimit\":-1" + std::string(5000, '0') + "}",
        "{\"polishingTimeoutSeconds\":1e400}",
        "{\"items\":[{\"id\":\"E621E1F8-C36C-495A-93FC-0C247A3E6E5F\",\"date\":1e999,\"applicationName\":"
        "\"a\","
        "\"rawText\":\"b\",\"polishedText\":\"c\"}]}",
        "{\"customInstructions\":\"\xFF\xFE\"}",
        "\xEF\xBB\xBF{}",
        Bytes("{\"hotkey\":\"le\0ftShift\"}", 23),
    };
    Bytes random(100000, '\0');
    for (char& c : random) {
        c = char(rng());
    }
    documents.push_back(random);
    for (const Bytes& d : documents) {
        WordloomSettings s(std::vector<std::string>{});
        // Only the first 60 bytes go into the message, as some documents are hundreds of kilobytes
        // long.
        ASSERT_NO_THROW(s = WordloomSettings::load(d, {"en"})) << d.substr(0, 60);
        expectWithinBounds(s);
        ASSERT_NO_THROW(WordloomHistory::load(d)) << d.substr(0, 60);
    }
    EXPECT_TRUE(WordloomHistory::load(documents[7]).items.empty()) << "a date that overflows is not a date";
    // An overflowing literal gives the default of 4.0, not the upper bound of 60.0 that a merely
    // large value such as 100 clamps to.
    EXPECT_EQ(WordloomSettings::load(documents[6], {"en"}).polishingTimeoutSeconds, 4.0);
}

} // namespace
