/*
 * Decides whether a model's rewrite may replace the raw transcript, and yields the text to insert.
 * English is judged as a whole: both texts become lowercase words, and the rewrite passes if it
 * adds no word and drops only fillers, or anything at all when the raw text holds a
 * self-correction phrase. Other languages go through the edit filter, which can keep some edits
 * and refuse others. An empty result tells the caller to use the raw transcript.
 */
#include "refinement/PolishedTextValidator.h"

#include <algorithm>
#include <array>
#include <map>

#include "refinement/JapaneseEditFilter.h"
#include "refinement/RegexRules.h"
#include "refinement/StringReplace.h"
#include "text/UnicodeText.h"

namespace quillet::PolishedTextValidator {
namespace {

// Words the rewrite may drop without the speaker having corrected anything.
constexpr std::array<std::string_view, 10> kDroppableFillers = {
    "um", "uh", "erm", "hmm", "like", "you", "know", "so", "basically", "well",
};

// Spellings the recognizer and the model write differently for the same spoken words (lowercase).
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kTokenEquivalences = {{
    {"10:30", "ten thirty"},
    {"3 p.m.", "three pm"},
    {"3 p.m", "three pm"},
    {"3 pm", "three pm"},
}};

// Searched for in the raw text itself, not in its tokens, so the optional comma of "no, wait" can
// still be matched. The rule is only looked up, so its empty replacement is never applied.
constexpr RegexRule kSelfCorrectionCue[] = {
    {uR"(\b(no\s*,?\s*wait|scratch\s+that|i\s+mean|or\s+rather|actually|sorry|make\s+that)\b)", u"",
     UREGEX_CASE_INSENSITIVE},
};

const RegexRuleTable& selfCorrectionCue() {
    // Built on first use and then shared; the language makes this initialization safe when several
    // threads arrive at once.
    static const RegexRuleTable table(kSelfCorrectionCue);
    return table;
}

} // namespace

std::string normalized(std::string_view text) {
    std::string out;
    for (const std::string& character : text::graphemes(text::lowercased(text))) {
        if (text::isLetterOrNumber(character)) {
            out += character;
        }
    }
    return out;
}

std::vector<std::string> englishTokens(std::string_view text) {
    std::string lower = text::lowercased(text);
    for (const auto& [written, spoken] : kTokenEquivalences) {
        // Must run before the split, which would turn "3 p.m." into "3", "p" and "m"; replaced
        // first, it gives "three" and "pm".
        lower = StringReplace::replacingAll(lower, written, spoken);
    }
    std::vector<std::string> tokens;
    std::string current;
    for (const std::string& character : text::graphemes(lower)) {
        if (text::isLetterOrNumber(character)) {
            current += character;
        } else if (!current.empty()) {
            tokens.push_back(std::move(current));
            current.clear();
        }
    }
    if (!current.empty()) {
        tokens.push_back(std::move(current));
    }
    return tokens;
}

bool isAcceptableEnglish(std::string_view raw, std::string_view polished) {
    const std::vector<std::string> r = englishTokens(raw);
    const std::vector<std::string> p = englishTokens(polished);
    // An empty rewrite would pass the subset check below, and a raw text made only of fillers
    // would then be accepted as nothing.
    if (r.empty() || p.empty()) {
        return false;
    }
    // Tokens are compared in NFC so that canonically equivalent spellings count as the same word.
    std::map<std::string, int> remaining;
    for (const std::string& token : r) {
        ++remaining[text::nfc(token)];
    }
    for (const std::string& token : p) {
        const auto it = remaining.find(text::nfc(token));
        // A zero count means the rewrite uses the word more often than the speaker did. Word order
        // is not checked.
        if (it == remaining.end() || it->second == 0) {
            return false;
        }
        --it->second;
    }
    // Comes after the subset check, so even a self-correction cannot bring in new words.
    if (selfCorrectionCue().finds(0, text::toUnicode(raw))) {
        return true;
    }
    for (const std::string_view filler : kDroppableFillers) {
        if (const auto it = remaining.find(std::string(filler)); it != remaining.end()) {
            // Clears every leftover occurrence: "um um send it" may become "Send it.", but "send
            // it now" may not, because "now" stays at 1.
            it->second = 0;
        }
    }
    return std::all_of(remaining.begin(), remaining.end(),
                       [](const auto& entry) { return entry.second == 0; });
}

std::optional<std::string> accepted(std::string_view raw, std::string_view polished,
                                    RecognitionLanguage language,
                                    const platform::StringTokenizer& tokenizer) {
    if (language == RecognitionLanguage::english) {
        return isAcceptableEnglish(raw, polished) ? std::optional(std::string(polished)) : std::nullopt;
    }
    if (normalized(polished).empty()) {
        return std::nullopt;
    }
    std::string merged = JapaneseEditFilter::merge(raw, polished, tokenizer);
    // Canonical comparison, so a merge that differs from the raw text only in how characters are
    // composed does not count as an edit.
    if (text::canonicallyEqual(merged, raw)) {
        return std::nullopt;
    }
    return merged;
}

} // namespace quillet::PolishedTextValidator
