#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/RecognitionLanguage.h"
#include "storage/WordloomSettings.h"

namespace quillet::TextPostProcessor {

// Deterministic clean-up of a transcript: dictionary replacements, spoken punctuation (Japanese only,
// when `spokenPunctuation` is set), filler removal, white-space tidying, trimming and, for English, a
// capital first letter. The same rules run on the raw transcript and on the language model's rewrite,
// so that the validators compare like with like. The result is in NFC. Safe from any thread.
std::string process(std::string_view text, const std::vector<DictionaryEntry>& dictionary,
                    bool spokenPunctuation, RecognitionLanguage language);

// The three Japanese filler rules alone.
std::string removeFillers(std::string_view text);

// The two English filler rules alone.
std::string removeEnglishFillers(std::string_view text);

} // namespace quillet::TextPostProcessor
