#include "refinement/TextPostProcessor.h"

#include "refinement/RegexRules.h"
#include "refinement/StringReplace.h"
#include "text/UnicodeText.h"

namespace quillet::TextPostProcessor {
namespace {

// Every rule is a global replace, case-sensitive, with ^ and $ anchored to the whole text.
constexpr RegexRule kSpokenPunctuation[] = {
    {u"(?<![A-Za-z])かいぎょう(?![A-Za-z])", u"\n"},
    {u"(?<![A-Za-z])まる(?![A-Za-z])", u"。"},
    {u"(?<![A-Za-z])てん(?![A-Za-z])", u"、"},
};

constexpr RegexRule kJapaneseFillers[] = {
    {uR"((^|[\s、。，．,.])(?:えーっと|えーと|ええと|えっと|えー|あのー|あのう|うーん|んー)(?:[、，,\s]+|$))",
     u"$1"},
    {u"、{2,}", u"、"},
    {u"(^|。)、", u"$1"},
};

constexpr RegexRule kEnglishFillers[] = {
    {uR"(\b([Uu]m+|[Uu]h+|[Ee]rm|[Hh]mm+)\b[,.]?\s*)", u""},
    {uR"(^(?:[Ss]o,\s*)?(?:[Bb]asically|[Yy]ou know),\s*)", u""},
};

// The first rule is "[ \t]+\n" anchored to the start of its run. Unanchored, ICU retries the run from
// every space in it, which takes minutes on a long run of spaces without a line feed. The results are the
// same: a match can only start where no space or tab precedes, since a longer match starting one character
// earlier would have been found first (and a previous match always ends in a line feed).
constexpr RegexRule kWhiteSpace[] = {
    {u"(?<![ \\t])[ \\t]+\\n", u"\n"},
    {u"\\n[ \\t]+", u"\n"},
    {u"[ \\t]{2,}", u" "},
};

// Compiled on first use; function-local statics are initialized once even when threads race.
const RegexRuleTable& spokenPunctuationRules() {
    static const RegexRuleTable table(kSpokenPunctuation);
    return table;
}
const RegexRuleTable& japaneseFillerRules() {
    static const RegexRuleTable table(kJapaneseFillers);
    return table;
}
const RegexRuleTable& englishFillerRules() {
    static const RegexRuleTable table(kEnglishFillers);
    return table;
}
const RegexRuleTable& whiteSpaceRules() {
    static const RegexRuleTable table(kWhiteSpace);
    return table;
}

std::string applied(const RegexRuleTable& rules, std::string_view text) {
    return text::toUtf8(rules.apply(text::toUnicode(text)));
}

// Plain substring replacement in which canonically equivalent spellings match: both sides are
// compared in NFC. An entry never deletes text, so one with an empty side is skipped.
std::string replacingDictionaryEntries(std::string_view text,
                                       const std::vector<DictionaryEntry>& dictionary) {
    std::string out = text::nfc(text);
    for (const DictionaryEntry& entry : dictionary) {
        if (entry.spoken.empty() || entry.replacement.empty()) {
            continue;
        }
        out = StringReplace::replacingAll(out, text::nfc(entry.spoken), text::nfc(entry.replacement));
    }
    return out;
}

std::string capitalizingFirstCharacter(const std::string& text) {
    const std::string first = text::graphemePrefix(text, 1);
    if (first.empty() || !text::isLowercase(first)) {
        return text;
    }
    return text::uppercased(first) + text.substr(first.size());
}

} // namespace

std::string removeFillers(std::string_view text) {
    return applied(japaneseFillerRules(), text);
}

std::string removeEnglishFillers(std::string_view text) {
    return applied(englishFillerRules(), text);
}

std::string process(std::string_view text, const std::vector<DictionaryEntry>& dictionary,
                    bool spokenPunctuation, RecognitionLanguage language) {
    std::string out = replacingDictionaryEntries(text, dictionary);
    if (spokenPunctuation && language == RecognitionLanguage::japanese) {
        out = applied(spokenPunctuationRules(), out);
    }
    out = language == RecognitionLanguage::english ? removeEnglishFillers(out) : removeFillers(out);
    out = applied(whiteSpaceRules(), out);
    out = text::trimmed(out);
    if (language == RecognitionLanguage::english) {
        out = capitalizingFirstCharacter(out);
    }
    return out;
}

} // namespace quillet::TextPostProcessor
