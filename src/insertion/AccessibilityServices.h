#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "model/CaptureResult.h"
#include "platform/Accessibility.h"
#include "platform/FrontmostApplication.h"

namespace quillet {

// The two platform facilities a focus snapshot reads. Both are process-wide objects that outlive every
// call; the functions below may run on any thread.
struct AccessibilityPlatform {
    platform::FrontmostApplication* workspace = nullptr;
    platform::Accessibility* accessibility = nullptr;
};

// Snapshots of the focused element of the frontmost application. Stateless: every call reads afresh.
// The calls block while the other application answers, so callers run them off the main thread.
namespace AccessibilityServices {

inline constexpr int kCharactersBeforeSelection = 200;
inline constexpr int kCharactersAddedToLength = 400;
inline constexpr size_t kKeptCharacters = 400;
inline constexpr int64_t kWholeValueLimit = 2000;
// Units read before the caret to decide the space in front of a dictation: enough for a character
// with its marks and the one before it.
inline constexpr int64_t kUnitsBeforeCaret = 8;
inline constexpr std::string_view kSecureTextFieldRole = "AXSecureTextField";
inline constexpr std::string_view kTerminalSubrole = "AXTerminal";

// Where the user is typing; no value only when there is no frontmost application. Text is read only
// when `includeText` is set and the focused element is not a password field. When the focused
// element cannot be determined (the read fails, as opposed to answering "none"), or its role cannot
// be read, the target is unknown and reads as secure, so that it is refused like a password field.
std::optional<CaptureResult> captureContext(const AccessibilityPlatform& platform, bool includeText);

// The whole text value of the focused element; no value for a password field, or when there is no
// frontmost application, no focused element or no text value.
std::optional<std::string> focusedValue(const AccessibilityPlatform& platform);

// The text just before the caret or selection of `element` (at most kUnitsBeforeCaret units): empty
// at the start of its text, nothing when the element reports no caret or the read fails.
std::optional<std::string> textBeforeCaret(platform::Accessibility& accessibility,
                                           const platform::AccessibilityElement& element);

// Whether the focused element of the frontmost application is a terminal emulator's screen.
bool focusedIsTerminal(const AccessibilityPlatform& platform);

// Up to 400 characters around the caret or selection of `element`; empty when nothing can be read.
std::string surroundingText(platform::Accessibility& accessibility,
                            const platform::AccessibilityElement& element);

// One attribute read: the value when the read succeeds and is of kind T (std::string,
// platform::AccessibilityElement, platform::AccessibilityTextRange or int64_t); otherwise nothing.
// Failed reads are never reported: a missing value is the answer.
template <typename T>
std::optional<T> value(platform::Accessibility& accessibility, const platform::AccessibilityElement& element,
                       std::string_view attribute) {
    if (!element) {
        return std::nullopt;
    }
    platform::AccessibilityReadResult result = accessibility.copyAttributeValue(element, attribute);
    if (result.status != platform::AccessibilityReadResult::success) {
        return std::nullopt;
    }
    if (auto* typed = std::get_if<T>(&result.value)) {
        return std::move(*typed);
    }
    return std::nullopt;
}

} // namespace AccessibilityServices

} // namespace quillet
