#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/Accessibility.h"
#include "platform/FrontmostApplication.h"
#include "platform/KeystrokeSynthesizer.h"
#include "platform/Pasteboard.h"

namespace quillet::test {

using platform::AccessibilityElement;
using platform::AccessibilityReadResult;
using platform::AccessibilityTextRange;
using platform::AccessibilityValue;

// An accessibility tree described by a table, for the branches a real application cannot be made to
// show on demand (no focused window or element, an element without a selection range, a failing range
// read, no application at all). Records the range asked for.
struct FakeElement final : platform::AccessibilityElementHandle {
    std::map<std::string, AccessibilityValue> attributes;
    std::set<std::string> failingAttributes; // reads that fail (no answer), rather than have no value
    bool rangeReadFails = false;
    std::string text; // the element's text, all three-byte characters; range reads cut it in characters
};

class FakeAccessibility final : public platform::Accessibility {
public:
    bool trusted = true;
    int prompts = 0;
    std::shared_ptr<FakeElement> application = std::make_shared<FakeElement>();
    std::optional<AccessibilityTextRange> requestedRange;

    bool isProcessTrusted() override { return trusted; }
    bool isProcessTrustedWithPrompt() override {
        ++prompts;
        return trusted;
    }
    AccessibilityElement createApplication(int32_t) override { return application; }
    AccessibilityReadResult copyAttributeValue(const AccessibilityElement& element,
                                               std::string_view name) override {
        const auto& fake = static_cast<const FakeElement&>(*element);
        if (fake.failingAttributes.count(std::string(name)))
            return {AccessibilityReadResult::failure, {}};
        const auto& attributes = fake.attributes;
        const auto found = attributes.find(std::string(name));
        if (found == attributes.end())
            return {AccessibilityReadResult::noValue, {}};
        return {AccessibilityReadResult::success, found->second};
    }
    AccessibilityReadResult copyParameterizedAttributeValue(const AccessibilityElement& element,
                                                            std::string_view,
                                                            const AccessibilityValue& parameter) override {
        const auto& fake = static_cast<const FakeElement&>(*element);
        requestedRange = std::get<AccessibilityTextRange>(parameter);
        if (fake.rangeReadFails)
            return {AccessibilityReadResult::failure, {}};
        const auto characters = static_cast<int64_t>(fake.text.size() / 3);
        const auto start = std::min(requestedRange->location, characters);
        const auto length = std::min(requestedRange->length, characters - start);
        return {AccessibilityReadResult::success,
                AccessibilityValue(
                    std::in_place_type<std::string>,
                    fake.text.substr(static_cast<size_t>(start * 3), static_cast<size_t>(length * 3)))};
    }
    int64_t hash(const AccessibilityElement& element) override {
        return static_cast<int64_t>(reinterpret_cast<uintptr_t>(element.get()));
    }
};

class FakeWorkspace final : public platform::FrontmostApplication {
public:
    std::optional<platform::RunningApplication> frontmost =
        platform::RunningApplication{4242, std::nullopt, std::string("エディタ")};
    std::optional<platform::RunningApplication> frontmostApplication() override { return frontmost; }
};

// Counts every use, so that a refusal can be shown to have happened before the pasteboard was touched.
class FakePasteboard final : public platform::Pasteboard {
public:
    int uses = 0;
    std::optional<int> itemCount() override { return ++uses, 0; }
    std::vector<std::string> types(int) override { return ++uses, std::vector<std::string>{}; }
    std::optional<Bytes> dataForType(int, const std::string&) override { return ++uses, std::nullopt; }
    void clearContents() override { ++uses; }
    void setString(const std::string&) override { ++uses; }
    void writeObjects(const std::vector<platform::PasteboardItem>&) override { ++uses; }
    int64_t changeCount() override { return ++uses, 0; }
};

class FakeKeystrokes final : public platform::KeystrokeSynthesizer {
public:
    int posted = 0;
    int postedWhenDone = -1; // the number posted when keystrokeDone last came
    bool postKeystroke(uint16_t, uint64_t) override { return ++posted, true; }
    void keystrokeDone() override { postedWhenDone = posted; }
};

} // namespace quillet::test
