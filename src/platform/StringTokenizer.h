#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <unicode/unistr.h>

namespace quillet::platform {

// One segment of a text: a word, or the run between two words (spaces, punctuation).
struct StringToken {
    int32_t location = 0; // UTF-16 offset into the tokenized text
    int32_t length = 0;   // UTF-16 units
    // The segment's reading in Latin letters (lowercase; long vowels may carry a macron or circumflex),
    // absent when the segment has none (punctuation, spaces, words the dictionary does not know).
    std::optional<std::string> latinTranscription;

    bool operator==(const StringToken&) const = default;
};

// Word segmentation with Latin transcription for Japanese text.
//
// Implementations are safe to call from several threads at once.
class StringTokenizer {
public:
    virtual ~StringTokenizer() = default;

    enum class Transcription { include, omit };

    // The consecutive segments of `text`, in order: together they cover the whole text without overlap
    // or gap. Segment edges fall on user-perceived character boundaries. Empty for an empty text.
    // Romanizing costs more than segmenting: callers that need only the edges ask for no readings.
    virtual std::vector<StringToken> tokens(const icu::UnicodeString& text,
                                            Transcription transcription = Transcription::include) const = 0;
};

} // namespace quillet::platform
