/*
 * Turns a stored identifier or the user's language list into a recognition language; an unknown
 * identifier gives nullopt, while the choice from the list falls back to English.
 */
#include "model/RecognitionLanguage.h"

#include <algorithm>
#include <cctype>

namespace quillet {

const std::array<RecognitionLanguage, 2>& RecognitionLanguage::allCases() {
    static const std::array<RecognitionLanguage, 2> cases{japanese, english};
    return cases;
}

std::optional<RecognitionLanguage> RecognitionLanguage::fromRawValue(std::string_view raw) {
    for (RecognitionLanguage language : allCases()) {
        if (language.rawValue() == raw) {
            return language;
        }
    }
    return std::nullopt;
}

RecognitionLanguage
RecognitionLanguage::preferredDefault(const std::vector<std::string>& preferredLanguages) {
    if (preferredLanguages.empty()) {
        return english;
    }
    std::string first = preferredLanguages.front();
    // The lambda takes unsigned char because tolower is undefined for negative values, which
    // non-ASCII bytes can be in a plain char.
    std::transform(first.begin(), first.end(), first.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return first.rfind("ja", 0) == 0 ? japanese : english;
}

} // namespace quillet
