/*
 * Exercises the stored dictation history from outside: adding under a limit, encoding to JSON
 * bytes, loading those bytes back, and the policy functions for loading and deleting. Most tests
 * build a WordloomHistory in memory, pass it through encoded() and load(), and compare with ==, so
 * an item counts as kept only if its id, date and texts all survive. nlohmann::json serves as an
 * independent second reader of the output and as the means to build damaged input. Where damage
 * matters, load() also reports through a Readability value whether it read the whole, a part or
 * none of the input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <nlohmann/json.hpp>

#include "storage/WordloomHistory.h"

namespace {

using nlohmann::json;
using quillet::Date;
using quillet::HistoryItem;
using quillet::Readability;
using quillet::Uuid;
using quillet::WordloomHistory;
namespace HistoryPolicy = quillet::HistoryPolicy;

// The raw text differs from the polished one, so a reader or writer that swaps the two fails the
// equality checks. The random id makes two items with the same text unequal.
HistoryItem item(const std::string& text, double date = 1000.5) {
    return HistoryItem{Uuid::random(), Date{date}, "Kate", text + " raw", text};
}

// Fills the list directly and not through add(), so no limit applies. Index 0 is the newest place,
// which makes "old0" the most recent of the old items.
WordloomHistory historyOf(int count) {
    WordloomHistory h;
    for (int i = 0; i < count; ++i) {
        h.items.push_back(item("old" + std::to_string(i)));
    }
    return h;
}

TEST(WordloomHistory, AddKeepsTheNewestWithinTheLimit) {
    struct Case {
        int existing;
        int64_t limit;
        size_t expectedSize;
    };
    // With five items and limit 3 the result is new, old0, old1. Limits of 0 and -4 act like 1:
    // the item just added is kept however small the limit is.
    const Case cases[] = {
        {0, 200, 1}, {5, 200, 6}, {5, 3, 3}, {5, 1, 1}, {5, 0, 1}, {5, -4, 1}, {3, 3, 3}, {3, 4, 4},
    };
    for (const Case& c : cases) {
        WordloomHistory h = historyOf(c.existing);
        const HistoryItem fresh = item("new");
        h.add(fresh, c.limit);
        ASSERT_EQ(h.items.size(), c.expectedSize) << c.existing << " items, limit " << c.limit;
        EXPECT_EQ(h.items[0], fresh);
        // What survives of the old list is its most recent part, in order.
        for (size_t i = 1; i < h.items.size(); ++i) {
            EXPECT_EQ(h.items[i].polishedText, "old" + std::to_string(i - 1));
        }
    }
}

TEST(WordloomHistory, EncodedHistoryLoadsBackEqual) {
    WordloomHistory h = historyOf(3);
    h.items[1].polishedText = "引用 \"quoted\" \\ and\nnewline";
    // A date before the reference date, with many digits, must come back as the identical double,
    // because == on the items allows no rounding.
    h.items[2].date = Date{-12345.678901234};
    const auto bytes = h.encoded();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(WordloomHistory::load(bytes), h);

    const json doc = json::parse(*bytes);
    ASSERT_TRUE(doc["items"].is_array());
    // Exactly five keys per item: a field added to the stored form has to change this number too.
    EXPECT_EQ(doc["items"][0].size(), 5u);
    EXPECT_TRUE(doc["items"][0]["date"].is_number());
    EXPECT_EQ(doc["items"][0]["id"], h.items[0].id.toString());
}

TEST(WordloomHistory, EveryTextSurvivesTheFileForm) {
    // The text with the zero byte needs its explicit length, since the constructor from a plain
    // literal would stop at "nul". Its 11 bytes take in the literal's closing zero as well, so the
    // text also ends in a NUL.
    const std::string texts[] = {
        "",
        "\"quoted\" and \\ back",
        "tab\tnewline\ncr\r",
        std::string("nul\0inside", 11),
        "\x01\x1f\x7f",
        "日本語と emoji \xF0\x9F\x98\x80 and U+2028 \xE2\x80\xA8",
        "e\xCC\x81 combining",
    };
    WordloomHistory h;
    for (const std::string& t : texts) {
        // One third has no exact decimal form, so the writer must give enough digits for the same
        // double to be read back.
        h.items.push_back(HistoryItem{Uuid::random(), Date{1.0 / 3.0}, t, t, t});
    }
    EXPECT_EQ(WordloomHistory::load(h.encoded()), h);
    EXPECT_TRUE(json::accept(*h.encoded()));
}

TEST(WordloomHistory, EscapingHoldsAtEveryPositionOfLongTexts) {
    // Escapes fall at every offset of the writer's eight-byte steps.
    const std::string pieces[] = {"a", "\"",  "\\", "\n", "\x01", "\x1f", " ", "日", "\xF0\x9F\x98\x80",
                                  "~", "\x7f"};
    // The fixed seed, with plain remainders instead of a library distribution, gives the same
    // texts on every run and platform, so a failure can be repeated.
    std::mt19937 rng(5);
    WordloomHistory h;
    for (int n = 0; n < 300; ++n) {
        std::string text;
        for (int k = 0, length = int(rng() % 40); k < length; ++k) {
            // The pieces are one, three or four bytes long, which is what moves the following
            // escapes to different offsets.
            text += pieces[rng() % std::size(pieces)];
        }
        h.items.push_back(HistoryItem{Uuid::random(), Date{double(n)}, text, text, text});
    }
    const auto bytes = h.encoded();
    ASSERT_TRUE(json::accept(*bytes));
    const json doc = json::parse(*bytes);
    // Comparing with the other parser's reading catches an escaping mistake that the writer and
    // load() share and that would cancel out in a round trip.
    for (size_t i = 0; i < h.items.size(); ++i) {
        ASSERT_EQ(doc["items"][i]["rawText"].get<std::string>(), h.items[i].rawText);
    }
    EXPECT_EQ(WordloomHistory::load(bytes), h);
}

TEST(WordloomHistory, InvalidUtf8IsWrittenAsReplacementCharacters) {
    struct Case {
        std::string stored;
        std::string readBack;
    };
    // A sequence cut off by the end of the text becomes one replacement character. Bytes that
    // cannot form a sequence become one each: ED may not be followed by A0, so ED A0 80 gives
    // three.
    const Case cases[] = {
        {"ok \xFF end", "ok \xEF\xBF\xBD end"},
        {"\xC3", "\xEF\xBF\xBD"},                                                 // truncated sequence
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                 // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                 // a surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // above U+10FFFF
    };
    for (const Case& c : cases) {
        WordloomHistory h{{HistoryItem{Uuid::random(), Date{1}, "app", c.stored, "text"}}};
        const WordloomHistory back = WordloomHistory::load(h.encoded());
        ASSERT_EQ(back.items.size(), 1u) << "one bad text must not cost the history";
        EXPECT_EQ(back.items[0].rawText, c.readBack);
    }
}

TEST(WordloomHistory, DatesAreSecondsSinceTheReferenceDate) {
    // 2001-01-01 00:00:00 UTC is 978307200 in Unix time.
    const HistoryItem i{Uuid::random(), Date::fromUnixTime(978307200.0 + 86400.25), "a", "b", "c"};
    const json doc = json::parse(*WordloomHistory{{i}}.encoded());
    // One day and a quarter second. The fraction is exact in binary at both magnitudes, so plain
    // equality is valid here.
    EXPECT_EQ(doc["items"][0]["date"].get<double>(), 86400.25);
    const double now = Date::now().unixTime();
    // 1.7e9 falls in late 2023 in Unix time. Seconds counted from 2001 would be 978307200 lower
    // and miss it.
    EXPECT_GT(now, 1.7e9);
}

TEST(WordloomHistory, StoredListLongerThanTheLimitLoadsInFull) {
    // Trimming belongs to add(); load() is given no limit and must not apply one of its own.
    const WordloomHistory h = historyOf(12);
    EXPECT_EQ(WordloomHistory::load(h.encoded()).items.size(), 12u);
}

TEST(WordloomHistory, AnItemThatCannotBeReadIsSkippedAndTheRestLoads) {
    const json good = {{"id", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},
                       {"date", 100},
                       {"applicationName", "a"},
                       {"rawText", "b"},
                       {"polishedText", "c"}};
    Readability readability = Readability::none;
    ASSERT_EQ(WordloomHistory::load(json{{"items", {good}}}.dump(), &readability).items.size(), 1u);
    EXPECT_EQ(readability, Readability::whole);

    // Each holds the good item and one that is not: the good one loads.
    std::vector<json> oneBad;
    for (const char* key : {"id", "date", "applicationName", "rawText", "polishedText"}) {
        // The bad item comes second here and first in the wrong-type document below, so the reader
        // has to carry on after a bad item as well as keep what came before it.
        json missing = good;
        missing.erase(key);
        oneBad.push_back(json{{"items", {good, missing}}});
        json wrongType = good;
        // The date is the one numeric field, so its wrong type is a string; the others get a
        // number. Comparing with a std::string compares the characters, not the pointers.
        wrongType[key] = key == std::string("date") ? json("100") : json(7);
        oneBad.push_back(json{{"items", {wrongType, good}}});
    }
    json badId = good;
    // The same id without its hyphens does not count as an id.
    badId["id"] = "E621E1F8C36C495A93FC0C247A3E6E5F";
    oneBad.push_back(json{{"items", {badId, good}}});
    oneBad.push_back(json{{"items", {good, 5}}});
    for (const json& document : oneBad) {
        readability = Readability::whole;
        const WordloomHistory h = WordloomHistory::load(document.dump(), &readability);
        ASSERT_EQ(h.items.size(), 1u) << document.dump();
        EXPECT_EQ(h.items[0].polishedText, "c");
        EXPECT_EQ(readability, Readability::partly) << document.dump();
    }

    // Nothing that is a history at all.
    for (const std::string& text : std::vector<std::string>{"", "not json", "[]", json::array({good}).dump(),
                                                            "{}", R"({"items":{}})", R"({"items":null})"}) {
        // Starts at the opposite of the expected result, so load() has to write the value itself.
        readability = Readability::whole;
        EXPECT_TRUE(WordloomHistory::load(text, &readability).items.empty()) << text;
        EXPECT_EQ(readability, Readability::none) << text;
    }
    EXPECT_TRUE(WordloomHistory::load(std::nullopt, &readability).items.empty());
    EXPECT_EQ(readability, Readability::whole) << "nothing stored loses nothing";
}

TEST(WordloomHistory, OneMalformedDateCostsOnlyItsItem) {
    WordloomHistory stored = historyOf(200);
    json document = json::parse(*stored.encoded());
    document["items"][117]["date"] = "2026-13-45";
    const WordloomHistory h = WordloomHistory::load(document.dump());
    ASSERT_EQ(h.items.size(), 199u);
    // Removes the same index from the expected list, so the comparison also proves that the 199
    // others kept their order.
    stored.items.erase(stored.items.begin() + 117);
    EXPECT_EQ(h, stored);
}

// A syntax error costs only what it makes unreadable: a trailing comma nothing, a cut file the items
// after the cut, an error in the middle the items from there on.
TEST(WordloomHistory, ASyntaxErrorKeepsTheItemsItDoesNotTouch) {
    const WordloomHistory stored = historyOf(10);
    const std::string text = *stored.encoded();
    size_t fourth = 0;
    for (int i = 0; i < 4; ++i) {
        // Each pass starts one past the previous match, so after four passes this is the offset of
        // the item "old3". It relies on the compact form and on "id" being an item's first key.
        fourth = text.find("{\"id\"", i == 0 ? 0 : fourth + 1);
    }
    std::string commaInAnItem = text;
    // The seven replaced characters are the quoted old3 and the closing brace, so the comma lands
    // after the item's last value. The raw text "old3 raw" does not match.
    commaInAnItem.replace(commaInAnItem.find("\"old3\"}"), 7, "\"old3\" ,\n}");
    struct Case {
        const char* name;
        std::string text;
        size_t items;
    };
    // Dropping the last two characters removes the closing "]}", which is then put back behind a
    // comma. The cut at fourth + 30 falls inside the id, which starts at offset 7 and is 36
    // characters long.
    const Case cases[] = {
        {"trailing comma in the list", text.substr(0, text.size() - 2) + ",]}", 10},
        {"trailing comma in an item", commaInAnItem, 10},
        {"cut inside the fourth item", text.substr(0, fourth + 30), 3},
        {"cut after the third item", text.substr(0, fourth), 3},
        {"garbage before the fourth item", text.substr(0, fourth) + "@@" + text.substr(fourth), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Readability readability = Readability::whole;
        const WordloomHistory h = WordloomHistory::load(c.text, &readability);
        // Even the trailing commas, which cost no item, are reported as partly.
        EXPECT_EQ(readability, Readability::partly);
        ASSERT_EQ(h.items.size(), c.items);
        EXPECT_TRUE(std::equal(h.items.begin(), h.items.end(), stored.items.begin()));
    }
}

// Of the four argument pairs, only true with false asks for deletion.
TEST(HistoryPolicy, Rules) {
    EXPECT_TRUE(HistoryPolicy::shouldLoadStoredHistory(true));
    EXPECT_FALSE(HistoryPolicy::shouldLoadStoredHistory(false));
    EXPECT_TRUE(HistoryPolicy::shouldDeleteStoredHistory(true, false));
    EXPECT_FALSE(HistoryPolicy::shouldDeleteStoredHistory(true, true));
    EXPECT_FALSE(HistoryPolicy::shouldDeleteStoredHistory(false, false));
    EXPECT_FALSE(HistoryPolicy::shouldDeleteStoredHistory(false, true));
}

} // namespace
