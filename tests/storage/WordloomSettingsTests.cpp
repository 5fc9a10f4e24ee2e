/*
 * Checks the settings record: its defaults, its tolerant reading from JSON, its range clamping,
 * its encoding, and the enumerations stored in it as strings. A record starts from defaults that
 * depend on the user's preferred languages; load() then replaces each field whose key holds a
 * usable value, so one bad key leaves the others alone. Numbers out of range are clamped by load()
 * and sanitized(), not on assignment. A table with one row per key and value carries most of the
 * reading rules, and the remaining tests cover damaged text, round trips, style lookup and the
 * hotkey bit masks.
 */
#include <limits>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "storage/WordloomSettings.h"

namespace {

using nlohmann::json;
using quillet::ApplicationStyle;
using quillet::DictionaryEntry;
using quillet::HotkeyChoice;
using quillet::Readability;
using quillet::RecognitionLanguage;
using quillet::Uuid;
using quillet::WordloomSettings;

// The two users differ in their default language, Japanese and English, so a test can tell whether
// load() used the list it was given.
const std::vector<std::string> kJapaneseUser{"ja-JP", "en-US"};
const std::vector<std::string> kEnglishUser{"en-GB"};

// Uses the English user unless told otherwise, so a language that cannot be read comes back as
// english in the tests that pass no list.
WordloomSettings load(const std::string& text, const std::vector<std::string>& languages = kEnglishUser) {
    return WordloomSettings::load(text, languages);
}

TEST(WordloomSettings, DefaultRecord) {
    const WordloomSettings s(kEnglishUser);
    EXPECT_EQ(s.hotkey, HotkeyChoice::function);
    EXPECT_TRUE(s.dictionary.empty());
    EXPECT_EQ(s.customInstructions, "");
    EXPECT_TRUE(s.applicationStyles.empty());
    EXPECT_TRUE(s.deepContextEnabled);
    EXPECT_EQ(s.language, RecognitionLanguage::english);
    EXPECT_TRUE(s.polishingEnabled);
    // These numbers return below as fallbacks: a stored limit, timeout or restore delay of the
    // wrong type reads back as 200, 4.0 or 1.0. Changing a default means changing those rows too.
    EXPECT_EQ(s.skipPolishingBelowCharacters, 15);
    EXPECT_EQ(s.polishingTimeoutSeconds, 4.0);
    EXPECT_EQ(s.pasteboardRestoreDelaySeconds, 1.0);
    EXPECT_TRUE(s.historyEnabled);
    EXPECT_EQ(s.historyLimit, 200);
    EXPECT_FALSE(s.launchAtLogin);
    EXPECT_TRUE(s.playSounds);
    EXPECT_FALSE(s.spokenPunctuationEnabled);
}

TEST(WordloomSettings, LanguageDefaultFollowsTheFirstPreferredLanguage) {
    // Only the first entry counts, and neither case nor region matters: "JA" and "ja-JP" both give
    // japanese, while "en-GB" before "ja" gives english. Other languages and an empty list fall
    // back to english.
    const std::pair<std::vector<std::string>, RecognitionLanguage> cases[] = {
        {{"ja-JP"}, RecognitionLanguage::japanese},    {{"JA"}, RecognitionLanguage::japanese},
        {{"ja", "en"}, RecognitionLanguage::japanese}, {{"en-GB", "ja"}, RecognitionLanguage::english},
        {{"fr"}, RecognitionLanguage::english},        {{}, RecognitionLanguage::english},
    };
    for (const auto& [languages, expected] : cases) {
        // The message must not index into the empty list, which is one of the cases.
        EXPECT_EQ(WordloomSettings(languages).language, expected) << (languages.empty() ? "" : languages[0]);
        // A stored record without a usable language takes the same default.
        EXPECT_EQ(load(R"({"language":"de_DE"})", languages).language, expected);
    }
}

TEST(WordloomSettings, BytesThatAreNotASettingsObjectGiveDefaults) {
    // The Japanese user is used on purpose: falling back to defaults built without the language
    // list would give english and fail the comparison.
    const WordloomSettings defaults(kJapaneseUser);
    EXPECT_EQ(WordloomSettings::load(std::nullopt, kJapaneseUser), defaults);
    for (const char* text :
         {"", "not json", "[]", "[{\"hotkey\":\"leftShift\"}]", "\"settings\"", "42", "null"}) {
        EXPECT_EQ(load(text, kJapaneseUser), defaults) << text;
    }
    // A record cut short or followed by something keeps what it holds.
    for (const char* text : {"{\"hotkey\":\"leftShift\"", "{\"hotkey\":\"leftShift\"} trailing"}) {
        EXPECT_EQ(load(text, kJapaneseUser).hotkey, HotkeyChoice::leftShift) << text;
    }
    EXPECT_EQ(load("{}", kJapaneseUser), defaults);
}

// Each row stores one key with one value in an otherwise complete record and says how the field
// reads back; the other keys must read normally whatever that one key holds.
struct KeyCase {
    const char* name;
    const char* key;
    json stored;
    // A predicate instead of an expected value lets a single table cover fields of different
    // types.
    std::function<bool(const WordloomSettings&)> check;
};

// Test names in CTest show the row's name instead of its bytes.
void PrintTo(const KeyCase& row, std::ostream* out) {
    *out << row.name;
}

class SettingsKeyByKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(SettingsKeyByKey, OneKeyNeverAffectsAnother) {
    const KeyCase& c = GetParam();
    // All three values differ from the defaults of true, 200 and an empty text. A reader that
    // gives up on the whole record because of one bad key therefore shows up in the checks below.
    json record = {{"playSounds", false}, {"historyLimit", 42}, {"customInstructions", "be brief"}};
    // A row may target one of the three neighbours and overwrite it. That is why each check below
    // is skipped when its own key is the one under test.
    record[c.key] = c.stored;
    const WordloomSettings s = load(record.dump());
    EXPECT_TRUE(c.check(s)) << record.dump();
    if (std::string(c.key) != "playSounds") {
        EXPECT_FALSE(s.playSounds);
    }
    if (std::string(c.key) != "historyLimit") {
        EXPECT_EQ(s.historyLimit, 42);
    }
    if (std::string(c.key) != "customInstructions") {
        EXPECT_EQ(s.customInstructions, "be brief");
    }
}

const KeyCase kKeyCases[] = {
    {"hotkey_known", "hotkey", "rightCommand",
     [](auto& s) { return s.hotkey == HotkeyChoice::rightCommand; }},
    {"hotkey_unknown", "hotkey", "capsLock", [](auto& s) { return s.hotkey == HotkeyChoice::function; }},
    {"hotkey_wrong_case", "hotkey", "RightCommand",
     [](auto& s) { return s.hotkey == HotkeyChoice::function; }},
    {"hotkey_number", "hotkey", 3, [](auto& s) { return s.hotkey == HotkeyChoice::function; }},
    {"language_known", "language", "ja_JP",
     [](auto& s) { return s.language == RecognitionLanguage::japanese; }},
    {"language_bcp47", "language", "ja-JP",
     [](auto& s) { return s.language == RecognitionLanguage::english; }},
    {"bool_true", "deepContextEnabled", false, [](auto& s) { return !s.deepContextEnabled; }},
    {"bool_as_number", "deepContextEnabled", 0, [](auto& s) { return s.deepContextEnabled; }},
    {"bool_as_string", "polishingEnabled", "false", [](auto& s) { return s.polishingEnabled; }},
    {"bool_null", "historyEnabled", nullptr, [](auto& s) { return s.historyEnabled; }},
    {"limit_zero_clamps_to_one", "historyLimit", 0, [](auto& s) { return s.historyLimit == 1; }},
    {"limit_negative_clamps_to_one", "historyLimit", -7, [](auto& s) { return s.historyLimit == 1; }},
    {"limit_above_cap", "historyLimit", 10001, [](auto& s) { return s.historyLimit == 10000; }},
    {"limit_huge", "historyLimit", 9223372036854775807LL, [](auto& s) { return s.historyLimit == 10000; }},
    {"limit_beyond_int64", "historyLimit", 18446744073709551615ULL,
     [](auto& s) { return s.historyLimit == 200; }},
    {"limit_as_string", "historyLimit", "20", [](auto& s) { return s.historyLimit == 200; }},
    {"limit_with_fraction", "historyLimit", 20.5, [](auto& s) { return s.historyLimit == 200; }},
    {"limit_integral_float", "historyLimit", 20.0, [](auto& s) { return s.historyLimit == 20; }},
    {"limit_1e300", "historyLimit", 1e300, [](auto& s) { return s.historyLimit == 200; }},
    {"skip_negative", "skipPolishingBelowCharacters", -5,
     [](auto& s) { return s.skipPolishingBelowCharacters == 0; }},
    {"skip_above_cap", "skipPolishingBelowCharacters", 20000,
     [](auto& s) { return s.skipPolishingBelowCharacters == 10000; }},
    {"timeout_low", "polishingTimeoutSeconds", 0.1,
     [](auto& s) { return s.polishingTimeoutSeconds == 0.25; }},
    {"timeout_high", "polishingTimeoutSeconds", 100,
     [](auto& s) { return s.polishingTimeoutSeconds == 60.0; }},
    {"timeout_integer", "polishingTimeoutSeconds", 7,
     [](auto& s) { return s.polishingTimeoutSeconds == 7.0; }},
    {"timeout_string", "polishingTimeoutSeconds", "7",
     [](auto& s) { return s.polishingTimeoutSeconds == 4.0; }},
    {"restore_zero", "pasteboardRestoreDelaySeconds", 0,
     [](auto& s) { return s.pasteboardRestoreDelaySeconds == 0.5; }},
    {"restore_high", "pasteboardRestoreDelaySeconds", 30,
     [](auto& s) { return s.pasteboardRestoreDelaySeconds == 10.0; }},
    {"text_as_number", "customInstructions", 5, [](auto& s) { return s.customInstructions.empty(); }},
    {"dictionary_one_element_lacks_spoken", "dictionary",
     json::array({{{"spoken", "くいる"}, {"replacement", "Quillet"}}, {{"replacement", "x"}}}),
     [](auto& s) { return s.dictionary.size() == 1 && s.dictionary[0].replacement == "Quillet"; }},
    {"dictionary_element_not_an_object", "dictionary", json::array({3, {{"spoken", "a"}}, nullptr}),
     [](auto& s) { return s.dictionary.size() == 1 && s.dictionary[0].spoken == "a"; }},
    {"dictionary_not_an_array", "dictionary", json::object(), [](auto& s) { return s.dictionary.empty(); }},
    {"dictionary_tolerant_element", "dictionary",
     json::array({{{"spoken", "くいる"}, {"id", "not-a-uuid"}, {"replacement", 5}}}),
     [](auto& s) {
         // Only "spoken" is required of an entry. An unreadable id is replaced by one that differs
         // from a default Uuid, and a replacement of the wrong type becomes empty, so the entry
         // itself is kept.
         return s.dictionary.size() == 1 && s.dictionary[0].spoken == "くいる" &&
                s.dictionary[0].replacement.empty() && !(s.dictionary[0].id == Uuid());
     }},
    {"dictionary_lowercase_uuid", "dictionary",
     json::array({{{"spoken", ""}, {"replacement", ""}, {"id", "e621e1f8-c36c-495a-93fc-0c247a3e6e5f"}}}),
     [](auto& s) {
         // An empty "spoken" still counts as present. The id is accepted in lower case and printed
         // in upper case, so it is the same identifier after a save.
         return s.dictionary.size() == 1 &&
                s.dictionary[0].id.toString() == "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
     }},
    {"style_only_bundle_identifier", "applicationStyles",
     json::array({{{"bundleIdentifier", "org.gnome.gedit"}}}),
     [](auto& s) {
         // Returning early keeps a short list from being indexed, so the row fails as a check
         // instead of reading past the end.
         if (s.applicationStyles.size() != 1) {
             return false;
         }
         const ApplicationStyle& a = s.applicationStyles[0];
         // The bundle identifier alone is enough for a style: the name falls back to it, the
         // instruction is empty, polishing is not skipped, and an id is made up.
         return a.bundleIdentifier == "org.gnome.gedit" && a.applicationName == "org.gnome.gedit" &&
                a.instruction.empty() && !a.skipsPolishing && !(a.id == Uuid());
     }},
    {"style_lacks_bundle_identifier", "applicationStyles",
     json::array({{{"bundleIdentifier", "a"}}, {{"applicationName", "b"}}}),
     [](auto& s) {
         // A name without a bundle identifier is no style, so the second element is dropped and
         // the first is kept.
         return s.applicationStyles.size() == 1 && s.applicationStyles[0].bundleIdentifier == "a";
     }},
};

// The row's name becomes part of the test's name, so it has to be unique in the table and may hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Keys, SettingsKeyByKey, ::testing::ValuesIn(kKeyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A syntax error costs only what it makes unreadable, and the reader says that it did not read all.
TEST(WordloomSettings, ASyntaxErrorKeepsWhatItDoesNotTouch) {
    json record = {{"playSounds", false}, {"historyLimit", 42}, {"dictionary", json::array()}};
    for (int i = 0; i < 50; ++i) {
        // Each replacement is the entry's own index, which lets the loop below check order and
        // content without a second list.
        record["dictionary"].push_back(
            {{"spoken", "語" + std::to_string(i)}, {"replacement", std::to_string(i)}});
    }
    record["customInstructions"] = "be brief";
    // The search for the end of the list depends on this indentation of two: the last entry's
    // brace, a newline, two spaces, then the bracket.
    const std::string text = record.dump(2);
    std::string trailingComma = text;
    const size_t lastEntry = trailingComma.find("}\n  ]");
    // Without a match, lastEntry + 1 would wrap to 0 and put the comma at the front of the text,
    // which is a different error from the one meant.
    ASSERT_NE(lastEntry, std::string::npos) << text;
    trailingComma.insert(lastEntry + 1, ",");
    // Entries count from 0, so 20 complete ones come before this point. "replacement" sorts before
    // "spoken", so entry 20 already has its replacement when the text breaks off, yet it must be
    // dropped because its required key has no value.
    const size_t twentieth = text.find("\"語20\"");

    struct Case {
        const char* name;
        std::string text;
        size_t entries;
        // Tells whether the keys behind the dictionary are still reached. A trailing comma can be
        // stepped over; a cut or a stray character ends the reading there.
        bool restRead;
    };
    const Case cases[] = {
        {"trailing comma after the last entry", trailingComma, 50, true},
        {"cut in the twentieth entry", text.substr(0, twentieth), 20, false},
        {"a stray character in the twentieth entry", text.substr(0, twentieth) + "#" + text.substr(twentieth),
         20, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Readability readability = Readability::whole;
        const WordloomSettings s = WordloomSettings::load(c.text, kEnglishUser, &readability);
        // Holds for the trailing comma too, although nothing is lost there: whole is kept for text
        // without a syntax error.
        EXPECT_EQ(readability, Readability::partly);
        ASSERT_EQ(s.dictionary.size(), c.entries);
        for (size_t i = 0; i < c.entries; ++i) {
            EXPECT_EQ(s.dictionary[i].replacement, std::to_string(i));
        }
        // The keys are stored in sorted order: "customInstructions" comes before the dictionary,
        // "historyLimit" and "playSounds" after it.
        EXPECT_EQ(s.customInstructions, "be brief");
        // When the rest is not read, the limit shows its default of 200 instead of the stored 42,
        // and playSounds its default of true instead of the stored false.
        EXPECT_EQ(s.historyLimit, c.restRead ? 42 : 200);
        EXPECT_EQ(s.playSounds, !c.restRead);
    }

    // Starts from none so that whole can only come from load().
    Readability readability = Readability::none;
    WordloomSettings::load(text, kEnglishUser, &readability);
    EXPECT_EQ(readability, Readability::whole);
    for (const char* nothing : {"", "not json", "[1]", "\"text\""}) {
        WordloomSettings::load(std::string(nothing), kEnglishUser, &readability);
        EXPECT_EQ(readability, Readability::none) << nothing;
    }
}

// The values differ from the defaults checked in DefaultRecord, so a field missing from the writer
// or the reader breaks the round trip. They also lie inside the ranges load() enforces, some right
// on a bound (0 and 10000), so clamping changes nothing. A new setting needs a value here that
// follows both rules.
WordloomSettings sampleSettings() {
    WordloomSettings s(kEnglishUser);
    s.hotkey = HotkeyChoice::leftShift;
    // The entry with empty texts and the one with a quote, a backslash and a newline must be
    // stored as they are; load() drops only entries without "spoken".
    s.dictionary = {{Uuid::random(), "くいる", "Quillet"},
                    {Uuid::random(), "", ""},
                    {Uuid::random(), "a\"b\\c\n", "日本語"}};
    // The spaces at the front and the newline at the end check that the text is not trimmed.
    s.customInstructions = "  丁寧に\n";
    // Two styles share one bundle identifier. Both must survive the round trip, and
    // StyleLookupIsExactAndFirstMatchWins relies on "Kate" coming first.
    s.applicationStyles = {{Uuid::random(), "org.kde.kate", "Kate", "短く", true},
                           {Uuid::random(), "org.kde.kate", "Kate 2", "", false}};
    s.deepContextEnabled = false;
    s.language = RecognitionLanguage::japanese;
    s.polishingEnabled = false;
    s.skipPolishingBelowCharacters = 0;
    s.polishingTimeoutSeconds = 0.3;
    s.pasteboardRestoreDelaySeconds = 9.75;
    s.historyEnabled = false;
    s.historyLimit = 10000;
    s.launchAtLogin = true;
    s.playSounds = false;
    s.spokenPunctuationEnabled = true;
    s.microphone = "alsa_input.usb-Blue_Yeti-00.analog-stereo";
    return s;
}

TEST(WordloomSettings, EncodedRecordReadsBackEqual) {
    const WordloomSettings s = sampleSettings();
    const std::optional<quillet::Bytes> bytes = s.encoded();
    ASSERT_TRUE(bytes);
    // The stored language is japanese while the list passed in stands for english, so equality
    // also shows that a stored value wins over the default.
    EXPECT_EQ(WordloomSettings::load(bytes, kEnglishUser), s);

    const json doc = json::parse(*bytes);
    // One key for each field set in sampleSettings(); a new setting changes this number.
    EXPECT_EQ(doc.size(), 16u);
    EXPECT_EQ(doc["microphone"], "alsa_input.usb-Blue_Yeti-00.analog-stereo");
    EXPECT_EQ(doc["hotkey"], "leftShift");
    EXPECT_EQ(doc["language"], "ja_JP");
    // The limit has to be written as 10000 and not as 10000.0.
    EXPECT_TRUE(doc["historyLimit"].is_number_integer());
    EXPECT_EQ(doc["dictionary"][0]["id"], s.dictionary[0].id.toString());
    // The sample texts do contain newlines, but JSON escapes them inside strings, so a raw newline
    // could only come from the layout.
    EXPECT_EQ(bytes->find('\n'), std::string::npos) << "compact form";
    const std::string id = doc["dictionary"][0]["id"];
    EXPECT_EQ(id.find_first_of("abcdef"), std::string::npos) << "identifiers are written upper case";
}

TEST(WordloomSettings, ClampsApplyOnlyToStoredRecords) {
    WordloomSettings s(kEnglishUser);
    s.historyLimit = 0;
    s.polishingTimeoutSeconds = 100;
    // Assignment stores the value as given; only the copy returned by sanitized() is brought into
    // range.
    EXPECT_EQ(s.historyLimit, 0);
    const WordloomSettings clamped = s.sanitized();
    EXPECT_EQ(clamped.historyLimit, 1);
    EXPECT_EQ(clamped.polishingTimeoutSeconds, 60.0);
    // Whoever saves an unclamped record gets the clamped one at the next load, the same as from
    // sanitized().
    EXPECT_EQ(WordloomSettings::load(s.encoded(), kEnglishUser), clamped);
}

// A double that is not a number has no place in a range: it takes the field's default. The
// infinities are out of range like any large value and clamp to the nearer bound.
TEST(WordloomSettings, NonFiniteSecondsTakeTheDefaultOrTheNearerBound) {
    // JSON cannot express NaN or the infinities, so these rows go through sanitized() directly and
    // not through stored text.
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Row {
        const char* key;
        // A pointer to the member lets one loop set and check either of the two fields.
        double WordloomSettings::*field;
        double stored;
        double expected;
    };
    // Every ordered comparison with NaN is false, so a plain clamp would let it through; it needs
    // a check of its own. The rows with -nan make sure the sign bit does not turn it into a value
    // at the lower bound.
    const Row rows[] = {
        {"polishingTimeoutSeconds", &WordloomSettings::polishingTimeoutSeconds, nan, 4.0},
        {"polishingTimeoutSeconds", &WordloomSettings::polishingTimeoutSeconds, -nan, 4.0},
        {"polishingTimeoutSeconds", &WordloomSettings::polishingTimeoutSeconds, inf, 60.0},
        {"polishingTimeoutSeconds", &WordloomSettings::polishingTimeoutSeconds, -inf, 0.25},
        {"pasteboardRestoreDelaySeconds", &WordloomSettings::pasteboardRestoreDelaySeconds, nan, 1.0},
        {"pasteboardRestoreDelaySeconds", &WordloomSettings::pasteboardRestoreDelaySeconds, -nan, 1.0},
        {"pasteboardRestoreDelaySeconds", &WordloomSettings::pasteboardRestoreDelaySeconds, inf, 10.0},
        {"pasteboardRestoreDelaySeconds", &WordloomSettings::pasteboardRestoreDelaySeconds, -inf, 0.5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.key) + " = " + std::to_string(row.stored));
        WordloomSettings s(kEnglishUser);
        s.historyLimit = 42;
        s.*row.field = row.stored;
        const WordloomSettings clean = s.sanitized();
        EXPECT_EQ(clean.*row.field, row.expected);
        EXPECT_EQ(clean.historyLimit, 42) << "the other fields are kept";
    }
}

TEST(WordloomSettings, InvalidUtf8InATextDoesNotCostTheRecord) {
    WordloomSettings s(kEnglishUser);
    // FF and FE can never occur in UTF-8, so each becomes its own replacement character and the
    // text around them stays.
    s.customInstructions = "ok \xFF\xFE end";
    s.historyLimit = 7;
    const auto bytes = s.encoded();
    ASSERT_TRUE(bytes);
    const WordloomSettings back = WordloomSettings::load(bytes, kEnglishUser);
    // 7 is not the default, so this shows that the rest of the record was really read.
    EXPECT_EQ(back.historyLimit, 7);
    EXPECT_EQ(back.customInstructions, "ok \xEF\xBF\xBD\xEF\xBF\xBD end");
}

TEST(WordloomSettings, StyleLookupIsExactAndFirstMatchWins) {
    const WordloomSettings s = sampleSettings();
    ASSERT_TRUE(s.style(std::string("org.kde.kate")));
    // Both sample styles match this identifier; the earlier one answers. The lookup below with a
    // capital K finds nothing, as case counts.
    EXPECT_EQ(s.style(std::string("org.kde.kate"))->applicationName, "Kate");
    EXPECT_FALSE(s.style(std::string("org.kde.Kate")));
    EXPECT_FALSE(s.style(std::nullopt));
    EXPECT_FALSE(s.style(std::string("")));
}

TEST(HotkeyChoice, CasesRawValuesAndMasks) {
    struct Row {
        HotkeyChoice choice;
        const char* raw;
        const char* label;
        uint64_t flagMask;
        uint64_t otherMask;
    };
    // The nine own bits together make 0x80207F, and otherMask is that value without the row's own
    // bit. For rightOption, 0x80207F without 0x40 is 0x80203F. Adding a hotkey therefore changes
    // the last column of every row.
    const Row rows[] = {
        {HotkeyChoice::function, "function", "fn", 0x800000, 0x207F},
        {HotkeyChoice::rightOption, "rightOption", "右 Alt", 0x40, 0x80203F},
        {HotkeyChoice::leftOption, "leftOption", "左 Alt", 0x20, 0x80205F},
        {HotkeyChoice::rightCommand, "rightCommand", "右 Super", 0x10, 0x80206F},
        {HotkeyChoice::leftCommand, "leftCommand", "左 Super", 0x8, 0x802077},
        {HotkeyChoice::rightControl, "rightControl", "右 Control", 0x2000, 0x80007F},
        {HotkeyChoice::leftControl, "leftControl", "左 Control", 0x1, 0x80207E},
        {HotkeyChoice::rightShift, "rightShift", "右 Shift", 0x4, 0x80207B},
        {HotkeyChoice::leftShift, "leftShift", "左 Shift", 0x2, 0x80207D},
    };
    // The loop indexes allCases() by row number, so the sizes have to agree first.
    ASSERT_EQ(HotkeyChoice::allCases().size(), std::size(rows));
    uint64_t all = 0;
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        EXPECT_EQ(HotkeyChoice::allCases()[i], r.choice) << "order offered to the user";
        EXPECT_EQ(r.choice.rawValue(), r.raw);
        // rawValue() and fromRawValue() must be inverses, since the settings file stores the
        // hotkey by this string.
        EXPECT_EQ(HotkeyChoice::fromRawValue(r.raw), r.choice);
        EXPECT_EQ(r.choice.label(), r.label);
        EXPECT_EQ(r.choice.flagMask(), r.flagMask);
        EXPECT_EQ(r.choice.otherHotkeyFlagMask(), r.otherMask);
        all |= r.flagMask;
    }
    // Ties the combined constant to the individual masks, so a bit missing from either side is
    // noticed.
    EXPECT_EQ(all, HotkeyChoice::allFlagMask);
    EXPECT_FALSE(HotkeyChoice::fromRawValue("Function"));
    // Right Option is its own bit; the left one does not press it.
    EXPECT_TRUE(HotkeyChoice(HotkeyChoice::rightOption).isPressed(0x40 | 0x80000));
    // 0x80000 belongs to none of the nine masks and is set in both calls, so the answer depends on
    // 0x40 alone and extra bits do not disturb it.
    EXPECT_FALSE(HotkeyChoice(HotkeyChoice::rightOption).isPressed(0x20 | 0x80000));
}

TEST(RecognitionLanguage, RawValues) {
    EXPECT_EQ(RecognitionLanguage(RecognitionLanguage::japanese).rawValue(), "ja_JP");
    EXPECT_EQ(RecognitionLanguage(RecognitionLanguage::english).rawValue(), "en_US");
    EXPECT_EQ(RecognitionLanguage::fromRawValue("en_US"), RecognitionLanguage::english);
    // Only the full form with an underscore is a raw value. A stored "en" is therefore unknown,
    // and load() takes the language from the user's preferences instead.
    EXPECT_FALSE(RecognitionLanguage::fromRawValue("en"));
    ASSERT_EQ(RecognitionLanguage::allCases().size(), 2u);
    // The position in allCases() is part of what is checked: japanese comes first, although
    // english is the fallback for other languages.
    EXPECT_EQ(RecognitionLanguage::allCases()[0], RecognitionLanguage::japanese);
}

} // namespace
