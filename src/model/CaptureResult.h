#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quillet {

// What the user is looking at when a recording starts; empty texts when a value is not available.
struct DeepContext {
    std::string applicationName;
    std::string windowTitle;
    std::string selectedText;
    std::string focusedText;
    // The few characters just before the caret (or before the selection the dictation replaces),
    // read with the texts above; empty at the start of the field, absent when it could not be read.
    // Decides only the space in front of the inserted text; the language model never sees it.
    std::optional<std::string> textBeforeCaret;

    bool operator==(const DeepContext&) const = default;
};

// Identifies the focused input element; compared again just before insertion so that text never goes
// to another place than the one captured at the start.
struct InputTarget {
    int32_t processIdentifier = 0;
    std::optional<std::string> bundleIdentifier;
    std::string windowTitle;
    std::string focusedRole;
    std::string focusedIdentifier;
    int64_t focusedElementHash = 0; // 0 when there is no focused element
    bool isSecure = false;

    bool operator==(const InputTarget&) const = default;
};

struct CaptureResult {
    DeepContext context;
    InputTarget target;

    bool operator==(const CaptureResult&) const = default;
};

} // namespace quillet
