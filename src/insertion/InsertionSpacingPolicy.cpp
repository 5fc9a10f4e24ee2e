#include "insertion/InsertionSpacingPolicy.h"

#include <string_view>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "text/UnicodeText.h"

namespace quillet::InsertionSpacingPolicy {

namespace {

// Punctuation that ends a sentence or clause and is followed by a space in English.
bool endsClause(UChar32 c) {
    static constexpr std::u32string_view kClauseEnds = U".,;:!?%\u2026\u203C\u2047\u2048\u2049";
    return kClauseEnds.find(static_cast<char32_t>(c)) != std::u32string_view::npos;
}

bool isWide(UChar32 c) {
    const auto width = static_cast<UEastAsianWidth>(u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH));
    return width == U_EA_FULLWIDTH || width == U_EA_WIDE;
}

bool isStraightQuote(UChar32 c) {
    return c == U'"' || c == U'\'';
}

// Whether the character the caret follows ends a word or a sentence, so that a new one needs a space.
// `previous` is the character before it (0 at the start), which tells an opening straight quote from a
// closing one.
bool wantsSpaceAfter(UChar32 last, UChar32 previous) {
    if (u_hasBinaryProperty(last, UCHAR_WHITE_SPACE)) {
        return false;
    }
    if (isStraightQuote(last)) {
        // Closing after a word or a sentence, opening after a space, a bracket or the start.
        return previous != 0 && wantsSpaceAfter(previous, 0) && !isStraightQuote(previous);
    }
    switch (u_charType(last)) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_OTHER_SYMBOL: // emoji and pictographs stand as words
        return true;
    case U_END_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
        return !isWide(last); // CJK brackets carry their own spacing
    case U_OTHER_PUNCTUATION:
        return endsClause(last);
    default: // opening brackets and quotes, dashes, connectors, math and currency signs, controls
        return false;
    }
}

// Whether text beginning with `first` attaches to what precedes it, as a comma or a closing bracket.
bool attachesToPrevious(UChar32 first) {
    if (u_hasBinaryProperty(first, UCHAR_WHITE_SPACE) || endsClause(first)) {
        return true;
    }
    const int8_t type = u_charType(first);
    return type == U_END_PUNCTUATION || type == U_FINAL_PUNCTUATION;
}

} // namespace

std::string spaced(const std::string& text, const std::optional<std::string>& textBeforeCaret,
                   RecognitionLanguage language) {
    if (language != RecognitionLanguage::english || !textBeforeCaret || textBeforeCaret->empty() ||
        text.empty()) {
        return text;
    }
    const icu::UnicodeString before = text::toUnicode(*textBeforeCaret);
    const icu::UnicodeString inserted = text::toUnicode(text);
    if (before.isEmpty() || inserted.isEmpty() || attachesToPrevious(inserted.char32At(0))) {
        return text;
    }
    // The last code point, past any variation selector or other mark that belongs to it.
    int32_t end = before.length();
    UChar32 last = 0;
    while (end > 0) {
        end = before.moveIndex32(end, -1);
        last = before.char32At(end);
        const int8_t type = u_charType(last);
        const bool partOfPrevious = type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK ||
                                    type == U_FORMAT_CHAR ||
                                    u_hasBinaryProperty(last, UCHAR_VARIATION_SELECTOR);
        if (!partOfPrevious || end == 0) {
            break;
        }
    }
    const UChar32 previous = end > 0 ? before.char32At(before.moveIndex32(end, -1)) : 0;
    return wantsSpaceAfter(last, previous) ? " " + text : text;
}

} // namespace quillet::InsertionSpacingPolicy
