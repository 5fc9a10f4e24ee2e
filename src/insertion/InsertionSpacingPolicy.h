#pragma once

#include <optional>
#include <string>

#include "model/RecognitionLanguage.h"

// The separator between a dictation and the text it lands after. English words are separated by a
// space, so a dictation that continues a line after a word or a sentence needs one; the recognizer
// and the language model hand over text without it. Japanese is written without spaces.
namespace quillet::InsertionSpacingPolicy {

// `text` as it should be inserted: with one space in front when the language is English, the caret
// follows a word, a sentence or clause end, or a closing bracket or quote, and `text` does not itself
// begin with a space or with punctuation that attaches to what precedes it (".", ",", ")"). Never
// after a space or line break, at the start of the field, or after an opening bracket or quote.
// `textBeforeCaret` is the text just before the caret (or the selection the text replaces) as
// captured at the start; without it nothing is known of the place, and `text` is left as it is: a
// stray space at the start of a field or a command line is worse than two sentences run together.
std::string spaced(const std::string& text, const std::optional<std::string>& textBeforeCaret,
                   RecognitionLanguage language);

} // namespace quillet::InsertionSpacingPolicy
