#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/Values.h"
#include "storage/HotkeyChoice.h"
#include "storage/RecognitionLanguage.h"

namespace quillet {

// A spoken form and the written form to use instead. Stored exactly as typed; empty entries are valid.
struct DictionaryEntry {
    Uuid id = Uuid::random();
    std::string spoken;
    std::string replacement;

    bool operator==(const DictionaryEntry&) const = default;
};

// Writing instructions and the polishing opt-out for one application, matched by its identifier.
struct ApplicationStyle {
    Uuid id = Uuid::random();
    std::string bundleIdentifier; // compared exactly (case-sensitive)
    std::string applicationName;
    std::string instruction;
    bool skipsPolishing = false;

    bool operator==(const ApplicationStyle&) const = default;
};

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

    // All defaults; `language` from the platform's preferred-languages list, read once.
    WordloomSettings();
    // All defaults, with `language` chosen from the given preferred-languages list.
    explicit WordloomSettings(const std::vector<std::string>& preferredLanguages);

    // Reads a stored record tolerantly, key by key, then clamps it. Absent bytes, bytes that are not
    // JSON, or a top level that is not an object give a default record. Never fails or throws.
    static WordloomSettings load(const std::optional<Bytes>& data);
    static WordloomSettings load(const std::optional<Bytes>& data,
                                 const std::vector<std::string>& preferredLanguages);

    // A copy with the numeric bounds of stored values applied.
    WordloomSettings sanitized() const;

    // The compact JSON form; absent if encoding fails.
    std::optional<Bytes> encoded() const;

    // The first style whose bundle identifier equals `bundleIdentifier` exactly, if any.
    std::optional<ApplicationStyle> style(const std::optional<std::string>& bundleIdentifier) const;

    bool operator==(const WordloomSettings&) const = default;
};

} // namespace quillet
