#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/Values.h"
#include "model/ApplicationStyle.h"
#include "model/DictionaryEntry.h"
#include "model/HotkeyChoice.h"
#include "model/RecognitionLanguage.h"
#include "storage/Readability.h"

namespace quillet {

// Every user preference. A plain value: copies are independent, equality compares all fields.
struct WordloomSettings {
    HotkeyChoice hotkey = HotkeyChoice::function;
    std::vector<DictionaryEntry> dictionary;
    std::string customInstructions;
    std::vector<ApplicationStyle> applicationStyles;
    bool deepContextEnabled = true;
    RecognitionLanguage language;
    bool polishingEnabled = true;
    int64_t skipPolishingBelowCharacters = 15;
    double polishingTimeoutSeconds = 4.0;
    double pasteboardRestoreDelaySeconds = 1.0;
    bool historyEnabled = true;
    int64_t historyLimit = 200;
    bool launchAtLogin = false;
    bool playSounds = true;
    bool spokenPunctuationEnabled = false;
    // The audio system's name of the microphone to record from; empty for the system's default.
    std::string microphone;

    // All defaults, with `language` chosen from the user's preferred-languages list (the platform's).
    explicit WordloomSettings(const std::vector<std::string>& preferredLanguages);

    // Reads a stored record tolerantly, key by key and element by element, then clamps it: a value
    // that cannot be read keeps its default, a dictionary entry or style that cannot be read is
    // skipped, and a syntax error costs only what it makes unreadable (see TolerantJson.h). Absent
    // bytes, bytes with no JSON value, or a top level that is not an object give the default record
    // for `preferredLanguages`. `readability`, when given, tells how much of the record was read.
    // Never fails or throws.
    static WordloomSettings load(const std::optional<Bytes>& data,
                                 const std::vector<std::string>& preferredLanguages,
                                 Readability* readability = nullptr);

    // A copy with the numeric bounds of stored values applied.
    WordloomSettings sanitized() const;

    // The compact JSON form; absent if encoding fails.
    std::optional<Bytes> encoded() const;

    // The first style whose bundle identifier equals `bundleIdentifier` exactly, if any.
    std::optional<ApplicationStyle> style(const std::optional<std::string>& bundleIdentifier) const;

    bool operator==(const WordloomSettings&) const = default;
};

} // namespace quillet
