#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet {

// The recognition language. The raw value is both the stored form and the locale identifier handed
// to speech recognition and to the recognizer's asset installation.
struct RecognitionLanguage {
    enum Value : uint8_t { japanese, english };

    constexpr RecognitionLanguage(Value v = english)
        : value(v) {}
    constexpr operator Value() const { return value; }

    static const std::array<RecognitionLanguage, 2>& allCases();
    static std::optional<RecognitionLanguage> fromRawValue(std::string_view raw);

    // `japanese` when the first preferred language, lower-cased, begins with "ja"; otherwise (and for
    // an empty list) `english`.
    static RecognitionLanguage preferredDefault(const std::vector<std::string>& preferredLanguages);

    std::string_view rawValue() const { return value == japanese ? "ja_JP" : "en_US"; }

    Value value;
};

} // namespace quillet
