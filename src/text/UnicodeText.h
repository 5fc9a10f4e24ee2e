#pragma once

// Unicode helpers shared by the text rules, focus capture and storage. Text is UTF-8 at this interface;
// invalid UTF-8 sequences read as U+FFFD, so no input makes these functions fail.
//
// A "character" here is a user-perceived character (an extended grapheme cluster), and two texts are
// equal when they are canonically equivalent, unless a function says otherwise.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/unistr.h>

namespace quillet::text {

icu::UnicodeString toUnicode(std::string_view utf8);
std::string toUtf8(const icu::UnicodeString& text);

// The user-perceived characters of `text`, in order.
std::vector<std::string> graphemes(std::string_view text);
size_t graphemeLength(std::string_view text);
// The first / last `count` characters (all of them when `count` exceeds the length).
std::string graphemePrefix(std::string_view text, size_t count);
std::string graphemeSuffix(std::string_view text, size_t count);

// Boundaries of the user-perceived characters of a UTF-16 text, as UTF-16 offsets: 0, ..., length.
std::vector<int32_t> graphemeBoundaries(const icu::UnicodeString& text);

std::string nfc(std::string_view text);
bool canonicallyEqual(std::string_view a, std::string_view b);

// True when the character's first code point is a letter (L*) or a number (N*).
bool isLetterOrNumber(std::string_view character);
// True when the character's first code point is a lowercase letter.
bool isLowercase(std::string_view character);

// Full case mapping in the root locale; may change the length (ß becomes SS).
std::string lowercased(std::string_view text);
std::string uppercased(std::string_view text);

// `text` without white space and line breaks (Unicode White_Space) at either end.
std::string trimmed(std::string_view text);

// `text` without control characters (C0, DEL and C1, general category Cc) other than tab and line feed:
// what a recognizer hands over may hold a NUL or an escape sequence, which must not reach the text that
// is shown or pasted.
std::string withoutControlCharacters(std::string_view text);

} // namespace quillet::text
