/*
 * Reads the frontmost application's focused element through the platform's accessibility
 * interface, to capture context and a target, to fetch the element's value or to tell whether it
 * is a terminal. These entry points take the same path, from frontmost application to application
 * element to focused element, and keep nothing between calls. captureContext() settles whether the
 * element is secure before reading any of its text, then gets that text with the help of
 * textBeforeCaret() and surroundingText(). A failed read of the focus or the role makes it mark
 * the target secure.
 */
#include "insertion/AccessibilityServices.h"

#include <algorithm>

#include "insertion/ContextCapturePolicy.h"
#include "text/UnicodeText.h"

namespace quillet::AccessibilityServices {

namespace {

using platform::AccessibilityElement;
using platform::AccessibilityTextRange;

// Bounds the selection and the surrounding text at kKeptCharacters. The text before the caret does
// not pass through here; the range requested for it is its bound.
std::string kept(std::string_view value) {
    return text::graphemePrefix(value, kKeptCharacters);
}

// Whether the element is a password field, or may be one: an element whose role cannot be read is
// treated as one (a missing role is not a failed read).
bool isSecureElement(platform::Accessibility& accessibility, const AccessibilityElement& element,
                     std::string& role) {
    // Read directly, as the status is needed: a failed read must be told apart from a role that is
    // merely absent, which leaves role empty and goes on to the subrole.
    const platform::AccessibilityReadResult roleRead = accessibility.copyAttributeValue(element, "AXRole");
    if (roleRead.status == platform::AccessibilityReadResult::failure) {
        role.clear();
        return true;
    }
    const auto* roleText = std::get_if<std::string>(&roleRead.value);
    role = roleRead.status == platform::AccessibilityReadResult::success && roleText ? *roleText : "";
    if (role == kSecureTextFieldRole) {
        return true;
    }
    // The secure marker may stand in either attribute, so a role that does not match is not yet an
    // answer.
    return value<std::string>(accessibility, element, "AXSubrole").value_or("") == kSecureTextFieldRole;
}

// The focused element of the application. `known` is false when the read failed (the application
// did not answer in time, or its focus could not be found): then nobody can say it is not a
// password field. A read that answers "none" is known.
std::optional<AccessibilityElement> focusedElement(platform::Accessibility& accessibility,
                                                   const AccessibilityElement& application, bool& known) {
    const platform::AccessibilityReadResult read =
        accessibility.copyAttributeValue(application, "AXFocusedUIElement");
    known = read.status != platform::AccessibilityReadResult::failure;
    if (read.status != platform::AccessibilityReadResult::success) {
        return std::nullopt;
    }
    // A successful read can still hold another type or a null element; both count as no focus,
    // with known left true.
    if (const auto* element = std::get_if<AccessibilityElement>(&read.value); element && *element) {
        return *element;
    }
    return std::nullopt;
}

} // namespace

// Gives nothing only when there is no frontmost application. Without a focused element the result
// is still filled, with an empty role and identifier and a hash of 0.
std::optional<CaptureResult> captureContext(const AccessibilityPlatform& platform, bool includeText) {
    const std::optional<platform::RunningApplication> frontmost = platform.workspace->frontmostApplication();
    if (!frontmost) {
        return std::nullopt;
    }
    platform::Accessibility& accessibility = *platform.accessibility;
    const AccessibilityElement application = accessibility.createApplication(frontmost->processIdentifier);
    const auto window = value<AccessibilityElement>(accessibility, application, "AXFocusedWindow");
    bool elementKnown = true;
    const auto element = focusedElement(accessibility, application, elementKnown);

    std::string windowTitle;
    if (window) {
        windowTitle = value<std::string>(accessibility, *window, "AXTitle").value_or("");
    }

    std::string role;
    std::string identifier;
    int64_t hash = 0;
    // An unknown target is refused wherever a password field is: its text is not read, and nothing
    // is pasted into it.
    bool isSecure = !elementKnown;
    if (element) {
        isSecure = isSecureElement(accessibility, *element, role);
        identifier = value<std::string>(accessibility, *element, "AXIdentifier").value_or("");
        hash = accessibility.hash(*element);
    }

    std::string selectedText;
    std::string focusedText;
    std::optional<std::string> beforeCaret;
    // isSecure must be final by this point, because the reads below fetch the user's text. When
    // they are skipped, beforeCaret stays absent, which differs from the empty string that means
    // the caret is at the start.
    if (element && ContextCapturePolicy::shouldReadText(includeText, isSecure)) {
        selectedText = value<std::string>(accessibility, *element, "AXSelectedText").value_or("");
        beforeCaret = textBeforeCaret(accessibility, *element);
        focusedText = surroundingText(accessibility, *element);
    }

    CaptureResult result;
    result.context.applicationName = frontmost->localizedName.value_or("");
    result.context.windowTitle = windowTitle;
    result.context.selectedText = kept(selectedText);
    result.context.focusedText = focusedText;
    result.context.textBeforeCaret = beforeCaret;
    result.target.processIdentifier = frontmost->processIdentifier;
    result.target.bundleIdentifier = frontmost->bundleIdentifier;
    result.target.windowTitle = windowTitle;
    result.target.focusedRole = role;
    result.target.focusedIdentifier = identifier;
    result.target.focusedElementHash = hash;
    result.target.isSecure = isSecure;
    return result;
}

// Returns the value uncut, unlike the captured texts. A secure element gives nothing, and so does
// one whose role could not be read.
std::optional<std::string> focusedValue(const AccessibilityPlatform& platform) {
    const std::optional<platform::RunningApplication> frontmost = platform.workspace->frontmostApplication();
    if (!frontmost) {
        return std::nullopt;
    }
    platform::Accessibility& accessibility = *platform.accessibility;
    const AccessibilityElement application = accessibility.createApplication(frontmost->processIdentifier);
    // Needed for the call but not consulted: without an element there is nothing to read, whether
    // the focus is absent or unknown.
    bool known = true;
    const auto element = focusedElement(accessibility, application, known);
    if (!element) {
        return std::nullopt;
    }
    std::string role;
    if (isSecureElement(accessibility, *element, role)) {
        return std::nullopt;
    }
    return value<std::string>(accessibility, *element, "AXValue");
}

// An empty string says that nothing precedes the caret; an absent result says that the text there
// is unknown. With a selection, the text ends where the selection starts.
std::optional<std::string> textBeforeCaret(platform::Accessibility& accessibility,
                                           const AccessibilityElement& element) {
    const auto range = value<AccessibilityTextRange>(accessibility, element, "AXSelectedTextRange");
    if (!range || range->location < 0) {
        return std::nullopt;
    }
    if (range->location == 0) {
        return std::string();
    }
    // The range ends at the caret even when the start is clamped: with location 3 and a larger
    // kUnitsBeforeCaret, start is 0 and the length is 3 - 0 = 3.
    const int64_t start = std::max<int64_t>(0, range->location - kUnitsBeforeCaret);
    platform::AccessibilityReadResult read = accessibility.copyParameterizedAttributeValue(
        element, "AXStringForRange", AccessibilityTextRange{start, range->location - start});
    if (read.status != platform::AccessibilityReadResult::success) {
        return std::nullopt;
    }
    if (auto* text = std::get_if<std::string>(&read.value)) {
        // read is left non-const so that the string can be moved out instead of copied.
        return std::move(*text);
    }
    return std::nullopt;
}

bool focusedIsTerminal(const AccessibilityPlatform& platform) {
    const std::optional<platform::RunningApplication> frontmost = platform.workspace->frontmostApplication();
    if (!frontmost) {
        return false;
    }
    platform::Accessibility& accessibility = *platform.accessibility;
    const AccessibilityElement application = accessibility.createApplication(frontmost->processIdentifier);
    bool known = true;
    const auto element = focusedElement(accessibility, application, known);
    // An absent subrole compares unequal to the constant, so an element without one is not a
    // terminal.
    return element && value<std::string>(accessibility, *element, "AXSubrole") == kTerminalSubrole;
}

// Tries a window around the selection first and falls back to the whole value if the range is
// absent or its read gives no string. An empty result means that neither way gave text.
std::string surroundingText(platform::Accessibility& accessibility, const AccessibilityElement& element) {
    if (const auto range = value<AccessibilityTextRange>(accessibility, element, "AXSelectedTextRange")) {
        // The start is clamped at 0 but the length is not shortened by the clamp.
        const AccessibilityTextRange around{
            std::max<int64_t>(0, range->location - kCharactersBeforeSelection),
            std::max<int64_t>(0, range->length + kCharactersAddedToLength)};
        // For a caret at 0 with nothing selected, the range starts at 0 and is
        // kCharactersAddedToLength long, so all of it lies after the caret.
        platform::AccessibilityReadResult read =
            accessibility.copyParameterizedAttributeValue(element, "AXStringForRange", around);
        if (read.status == platform::AccessibilityReadResult::success) {
            if (const auto* text = std::get_if<std::string>(&read.value)) {
                return kept(*text);
            }
        }
    }
    // The count is asked for before the value, so that a long document is not fetched just to be
    // cut. Without a count the size is unknown and the value is not requested.
    const auto count = value<int64_t>(accessibility, element, "AXNumberOfCharacters");
    if (!count) {
        return {};
    }
    // Inclusive: a text of exactly kWholeValueLimit is still read. A longer one gives an empty
    // result rather than its beginning, which might lie far from the caret.
    if (*count <= kWholeValueLimit) {
        if (const auto whole = value<std::string>(accessibility, element, "AXValue")) {
            return kept(*whole);
        }
    }
    return {};
}

} // namespace quillet::AccessibilityServices
