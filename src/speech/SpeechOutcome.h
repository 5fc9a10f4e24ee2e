#pragma once

#include <string>
#include <variant>

namespace quillet {

// A speech step that could not be done, with the Japanese text the user may see.
struct SpeechFailure {
    std::string description;
    bool operator==(const SpeechFailure&) const = default;
};

// The step was abandoned because the recording was cancelled or already stopped. Not an error: nothing
// is shown for it.
struct SpeechCancelled {
    bool operator==(const SpeechCancelled&) const = default;
};

// The outcome of a step without a value (starting the microphone, preparing the recognizer). A coroutine
// gives success as `co_return SpeechStep{};`: QCoro's promise keeps its own variant whose first
// alternative is std::monostate, so `co_return std::monostate{}` lands there and awaiting the task
// throws std::bad_variant_access.
using SpeechStep = std::variant<std::monostate, SpeechFailure, SpeechCancelled>;
// The outcome of finishing a recording: its final transcript.
using SpeechTranscript = std::variant<std::string, SpeechFailure, SpeechCancelled>;

} // namespace quillet
