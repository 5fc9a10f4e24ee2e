#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "model/CaptureResult.h"
#include "model/RecognitionLanguage.h"
#include "storage/WordloomSettings.h"

namespace quillet::PromptBuilder {

// The fixed first part of the instructions, one per language.
extern const std::string_view baseInstruction;
extern const std::string_view englishBaseInstruction;

// The instructions for one dictation in the language of `settings`: the base text, then the user's
// custom instructions, the style of the application named by `bundleIdentifier`, the preferred
// spellings of the dictionary and, when deep context is on and `context` is given, the context fenced
// as untrusted quoted data and cut to `contextCharacterLimit` characters. Equal inputs give equal text.
std::string build(const WordloomSettings& settings, const std::optional<std::string>& bundleIdentifier,
                  const std::optional<DeepContext>& context, int64_t contextCharacterLimit);

// The prompt for one utterance: the language's utterance tag around `text`, with every closing tag of
// that language inside `text` escaped so that the utterance cannot end early. Nothing else is escaped.
std::string wrapUtterance(std::string_view text, RecognitionLanguage language);

} // namespace quillet::PromptBuilder

namespace quillet {

// How many characters of the focused application's context go into the instructions.
constexpr int64_t kPolishingContextCharacterLimit = 800;

// The instructions for polishing a recording made in `language` into the target of `capture`, or
// nothing when this dictation must not be polished (polishing off, or off for the focused application).
// The caller passes the recording's language, so a language change during the recording has no effect.
std::optional<std::string> polishingPrompt(const WordloomSettings& settings, const CaptureResult& capture,
                                           RecognitionLanguage language);

} // namespace quillet
