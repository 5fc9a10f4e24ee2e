/*
 * Compares the whole identifier: "en_US" selects PocketSphinx, and any other string keeps
 * `Backend::none` with empty server fields.
 */
#include "platform/SpeechAnalyzer.h"

namespace quillet::platform {

SpeechRecognizerChoice defaultSpeechRecognizerChoice(const std::string& localeIdentifier) {
    SpeechRecognizerChoice choice;
    if (localeIdentifier == "en_US")
        choice.backend = SpeechRecognizerChoice::Backend::pocketSphinx;
    return choice;
}

} // namespace quillet::platform
