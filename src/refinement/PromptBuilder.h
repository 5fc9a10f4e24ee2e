#pragma once

#include <string>
#include <string_view>

#include "storage/RecognitionLanguage.h"

namespace quillet::PromptBuilder {

// The prompt for one utterance: the language's utterance tag around `text`, with every closing tag of
// that language inside `text` escaped so that the utterance cannot end early. Nothing else is escaped.
std::string wrapUtterance(std::string_view text, RecognitionLanguage language);

} // namespace quillet::PromptBuilder
