#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace quillet::platform {

// One element of another application's accessibility tree. Opaque: only the backend that made it can
// read it. Elements are reference-counted and released when the last holder drops them.
class AccessibilityElementHandle {
public:
    virtual ~AccessibilityElementHandle() = default;
};
using AccessibilityElement = std::shared_ptr<const AccessibilityElementHandle>;

// A range of an element's text in the accessibility interface's own offset units.
struct AccessibilityTextRange {
    int64_t location = 0;
    int64_t length = 0;
    bool operator==(const AccessibilityTextRange&) const = default;
};

// What an attribute read hands back: a text, an element, a range value or a number.
using AccessibilityValue =
    std::variant<std::monostate, std::string, AccessibilityElement, AccessibilityTextRange, int64_t>;

struct AccessibilityReadResult {
    static constexpr int32_t success = 0;
    static constexpr int32_t failure = -25200; // the call failed (no such element, bus error)
    static constexpr int32_t attributeUnsupported = -25205;
    static constexpr int32_t noValue = -25212;

    int32_t status = failure;
    AccessibilityValue value;
};

// Reads other applications' accessibility data. Attribute names are "AXFocusedWindow",
// "AXFocusedUIElement", "AXTitle", "AXRole", "AXSubrole", "AXIdentifier", "AXSelectedText",
// "AXSelectedTextRange", "AXNumberOfCharacters", "AXValue"; the one parameterized attribute is
// "AXStringForRange". A password field reads as role or subrole "AXSecureTextField" and never yields
// its text. Calls are synchronous, may block while the other application answers, and may be made from
// any thread (the backend serializes them).
class Accessibility {
public:
    virtual ~Accessibility() = default;

    // Whether this process may read the accessibility tree at all.
    virtual bool isProcessTrusted() = 0;
    // Asks the user to grant access (where the desktop offers a way to ask); the result is advisory.
    virtual bool isProcessTrustedWithPrompt() = 0;

    // The element of the application with this process id; always made, even if it cannot be read.
    virtual AccessibilityElement createApplication(int32_t processIdentifier) = 0;
    virtual AccessibilityReadResult copyAttributeValue(const AccessibilityElement& element,
                                                       std::string_view attribute) = 0;
    virtual AccessibilityReadResult copyParameterizedAttributeValue(const AccessibilityElement& element,
                                                                    std::string_view attribute,
                                                                    const AccessibilityValue& parameter) = 0;
    // Stable for one element while it exists; differs between distinct elements in practice.
    virtual int64_t hash(const AccessibilityElement& element) = 0;
};

} // namespace quillet::platform
