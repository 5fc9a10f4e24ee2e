/*
 * Turns UTF-8 into ICU's UTF-16 strings, works there by UTF-16 offset and converts the result
 * back. Splitting, counting and cutting by character share one list of boundaries, computed anew
 * on each call with a break iterator that the thread keeps. When ICU cannot supply its data the
 * results get coarser instead of failing: boundaries fall back to code points, and normalization
 * to the text as it stands.
 */
#include "text/UnicodeText.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>

namespace quillet::text {
namespace {

// A character break iterator per thread: creating one costs far more than using it, and an iterator
// is not safe to share between threads.
icu::BreakIterator* characterIterator() {
    // Set up on a thread's first call. A failure is kept as null too, so that thread stays with
    // the code point fallback.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        return U_SUCCESS(status) ? std::move(it) : nullptr;
    }();
    return iterator.get();
}

const icu::Normalizer2* nfcNormalizer() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    return U_SUCCESS(status) ? normalizer : nullptr;
}

} // namespace

icu::UnicodeString toUnicode(std::string_view utf8) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), int32_t(utf8.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::vector<int32_t> graphemeBoundaries(const icu::UnicodeString& text) {
    std::vector<int32_t> bounds;
    // The leading 0 is there even for empty text, so the size minus one is the number of
    // characters and cannot wrap below zero.
    bounds.push_back(0);
    if (text.isEmpty()) {
        return bounds;
    }
    icu::BreakIterator* it = characterIterator();
    if (!it) {
        // Without ICU data fall back to code points, which never splits a surrogate pair.
        for (int32_t i = text.moveIndex32(0, 1); i <= text.length(); i = text.moveIndex32(i, 1)) {
            bounds.push_back(i);
            // moveIndex32 stays at the length once it gets there, so the loop condition alone
            // would not end the loop.
            if (i == text.length()) {
                break;
            }
        }
        return bounds;
    }
    // setText rewinds to the start, and the first next() gives the end of the first character. For
    // e, U+0301, x the list becomes 0, 2, 3.
    it->setText(text);
    for (int32_t b = it->next(); b != icu::BreakIterator::DONE; b = it->next()) {
        bounds.push_back(b);
    }
    // The iterator keeps a pointer to `text`; detach it before the caller's string goes away.
    it->setText(icu::UnicodeString());
    return bounds;
}

std::vector<std::string> graphemes(std::string_view text) {
    const icu::UnicodeString u = toUnicode(text);
    const std::vector<int32_t> bounds = graphemeBoundaries(u);
    std::vector<std::string> out;
    out.reserve(bounds.size() - 1);
    for (size_t i = 1; i < bounds.size(); ++i) {
        // The temporary substring is a read-only alias of `u`, so it is converted while `u` is
        // alive.
        out.push_back(toUtf8(u.tempSubStringBetween(bounds[i - 1], bounds[i])));
    }
    return out;
}

size_t graphemeLength(std::string_view text) {
    return graphemeBoundaries(toUnicode(text)).size() - 1;
}

std::string graphemePrefix(std::string_view text, size_t count) {
    const icu::UnicodeString u = toUnicode(text);
    const std::vector<int32_t> bounds = graphemeBoundaries(u);
    if (count + 1 >= bounds.size()) {
        return toUtf8(u);
    }
    return toUtf8(u.tempSubStringBetween(0, bounds[count]));
}

std::string graphemeSuffix(std::string_view text, size_t count) {
    const icu::UnicodeString u = toUnicode(text);
    const std::vector<int32_t> bounds = graphemeBoundaries(u);
    if (count + 1 >= bounds.size()) {
        return toUtf8(u);
    }
    // With five characters and a count of 2 the index is 6 - 1 - 2 = 3, where the fourth character
    // starts. A count of 0 picks the final boundary and gives an empty string.
    return toUtf8(u.tempSubStringBetween(bounds[bounds.size() - 1 - count], u.length()));
}

std::string nfc(std::string_view text) {
    const icu::UnicodeString u = toUnicode(text);
    const icu::Normalizer2* normalizer = nfcNormalizer();
    if (!normalizer) {
        return toUtf8(u);
    }
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString normalized = normalizer->normalize(u, status);
    return U_SUCCESS(status) ? toUtf8(normalized) : toUtf8(u);
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    // Identical bytes skip the normalization. Otherwise é as U+00E9 and as e with U+0301 meet in
    // the same composed form.
    return a == b || nfc(a) == nfc(b);
}

namespace {
UChar32 firstCodePoint(std::string_view character) {
    const icu::UnicodeString u = toUnicode(character);
    return u.isEmpty() ? U_SENTINEL : u.char32At(0);
}
} // namespace

bool isLetterOrNumber(std::string_view character) {
    const UChar32 c = firstCodePoint(character);
    if (c == U_SENTINEL) {
        return false;
    }
    // Covers all letter and number categories, so 漢 (Lo) and ½ (No) pass too.
    const uint32_t mask = U_GC_L_MASK | U_GC_N_MASK;
    return (U_GET_GC_MASK(c) & mask) != 0;
}

bool isLowercase(std::string_view character) {
    const UChar32 c = firstCodePoint(character);
    return c != U_SENTINEL && u_isULowercase(c);
}

std::string lowercased(std::string_view text) {
    icu::UnicodeString u = toUnicode(text);
    return toUtf8(u.toLower(icu::Locale::getRoot()));
}

std::string uppercased(std::string_view text) {
    icu::UnicodeString u = toUnicode(text);
    return toUtf8(u.toUpper(icu::Locale::getRoot()));
}

std::string trimmed(std::string_view text) {
    const icu::UnicodeString u = toUnicode(text);
    int32_t start = 0;
    int32_t end = u.length();
    while (start < end && u_isUWhiteSpace(u.char32At(start))) {
        start = u.moveIndex32(start, 1);
    }
    // For text that is all white space `start` has already reached `end`, so this loop is skipped
    // and the result is empty.
    while (end > start) {
        const int32_t previous = u.moveIndex32(end, -1);
        if (!u_isUWhiteSpace(u.char32At(previous))) {
            break;
        }
        end = previous;
    }
    return toUtf8(u.tempSubStringBetween(start, end));
}

std::string withoutControlCharacters(std::string_view text) {
    const auto isRemoved = [](UChar32 c) {
        // Carriage return is removed, so a CR LF pair becomes a plain line feed. An escape
        // sequence loses its ESC but keeps the printable rest, such as [31m. Joiners are category
        // Cf and stay.
        return u_charType(c) == U_CONTROL_CHAR && c != '\t' && c != '\n';
    };
    const icu::UnicodeString u = toUnicode(text);
    icu::UnicodeString kept;
    for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) {
        const UChar32 c = u.char32At(i);
        if (!isRemoved(c)) {
            kept.append(c);
        }
    }
    return toUtf8(kept);
}

} // namespace quillet::text
