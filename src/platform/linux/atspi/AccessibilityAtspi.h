#pragma once

#include <memory>
#include <string_view>

#include "platform/Accessibility.h"

namespace quillet::platform {

// Accessibility over the AT-SPI bus. The application element is found by process id among the
// desktop's applications; its focused window is the top-level child in the active state, and its focused
// element is found by walking that window's showing subtree for the focused state (Qt exposes no
// collection interface to search with). Roles read in the callers' vocabulary ("AXTextField",
// "AXTextArea", ...); a password-text element, or a single-line field whose label, name, description
// or placeholder names a secret (namesASecret), reads as role "AXTextField" with subrole
// "AXSecureTextField", and every text read of it fails; a terminal reads as "AXTextArea" with subrole
// "AXTerminal". Text offsets are AT-SPI's character offsets.
// The element hash is derived from the element's bus name and object path, which identify it for as
// long as it exists. Caching is switched off so that focus and state are read fresh. All calls are
// serialized by one lock and may come from any thread.
class AccessibilityAtspi final : public Accessibility {
public:
    AccessibilityAtspi();
    ~AccessibilityAtspi() override;

    bool isProcessTrusted() override;
    bool isProcessTrustedWithPrompt() override;
    AccessibilityElement createApplication(int32_t processIdentifier) override;
    AccessibilityReadResult copyAttributeValue(const AccessibilityElement& element,
                                               std::string_view attribute) override;
    AccessibilityReadResult copyParameterizedAttributeValue(const AccessibilityElement& element,
                                                            std::string_view attribute,
                                                            const AccessibilityValue& parameter) override;
    int64_t hash(const AccessibilityElement& element) override;

    // Whether a field's label (or name, description, placeholder) says that it takes a secret:
    // "password", "passphrase", "passcode", "パスワード", "暗証番号", ... in any case, or "PIN" as a
    // word of its own.
    static bool namesASecret(std::string_view label);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace quillet::platform
