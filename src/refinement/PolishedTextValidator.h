#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/RecognitionLanguage.h"
#include "platform/StringTokenizer.h"

namespace quillet::PolishedTextValidator {

// The text to insert instead of the raw transcript, or nothing when the raw transcript must be used.
// Japanese: the rewrite's allowed edits merged into the raw text (nothing when that merge gives the raw
// text back, or the rewrite has no letter or digit). English: the rewrite whole when its words are drawn
// from the raw words, else nothing. Both texts are post-processed already. Pure; safe from any thread.
std::optional<std::string> accepted(std::string_view raw, std::string_view polished,
                                    RecognitionLanguage language, const platform::StringTokenizer& tokenizer);

// ---- Steps, exposed for their own tests. ----------------------------------------------------------

// The lowercase letters and numbers of `text`.
std::string normalized(std::string_view text);
// The lowercase words of `text`, split at every character that is neither a letter nor a number.
std::vector<std::string> englishTokens(std::string_view text);
bool isAcceptableEnglish(std::string_view raw, std::string_view polished);

} // namespace quillet::PolishedTextValidator
