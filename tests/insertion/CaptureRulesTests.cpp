#include <map>
#include <string>

#include <gtest/gtest.h>

#include "insertion/AccessibilityServices.h"

using namespace quillet;
using platform::AccessibilityElement;
using platform::AccessibilityReadResult;
using platform::AccessibilityTextRange;
using platform::AccessibilityValue;

namespace {

// An accessibility tree described by a table, for the branches a real application cannot be made to
// show on demand (no focused window or element, an element without a selection range, a failing range
// read, no application at all). Records the range asked for.
struct FakeElement final : platform::AccessibilityElementHandle {
    std::map<std::string, AccessibilityValue> attributes;
    bool rangeReadFails = false;
    std::string text; // the element's text, all three-byte characters; range reads cut it in characters
};

class FakeAccessibility final : public platform::Accessibility {
public:
    std::shared_ptr<FakeElement> application = std::make_shared<FakeElement>();
    std::optional<AccessibilityTextRange> requestedRange;

    bool isProcessTrusted() override { return true; }
    bool isProcessTrustedWithPrompt() override { return true; }
    AccessibilityElement createApplication(int32_t) override { return application; }
    AccessibilityReadResult copyAttributeValue(const AccessibilityElement& element,
                                               std::string_view name) override {
        const auto& attributes = static_cast<const FakeElement&>(*element).attributes;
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

struct Fixture {
    FakeAccessibility accessibility;
    FakeWorkspace workspace;
    AccessibilityPlatform platform{&workspace, &accessibility};

    std::shared_ptr<FakeElement> focus(std::map<std::string, AccessibilityValue> attributes) {
        auto element = std::make_shared<FakeElement>();
        element->attributes = std::move(attributes);
        accessibility.application->attributes["AXFocusedUIElement"] = AccessibilityElement(element);
        return element;
    }
};

AccessibilityValue text(std::string value) {
    return AccessibilityValue(std::in_place_type<std::string>, value);
}

TEST(CaptureRules, NoFrontmostApplicationGivesNothing) {
    Fixture f;
    f.workspace.frontmost.reset();
    EXPECT_FALSE(AccessibilityServices::captureContext(f.platform, true));
    EXPECT_FALSE(AccessibilityServices::focusedValue(f.platform));
}

TEST(CaptureRules, NoWindowAndNoElementLeaveIdentityEmptyButKeepTheApplication) {
    Fixture f;
    const auto capture = AccessibilityServices::captureContext(f.platform, true);
    ASSERT_TRUE(capture);
    EXPECT_EQ(capture->target.processIdentifier, 4242);
    EXPECT_FALSE(capture->target.bundleIdentifier);
    EXPECT_EQ(capture->context.applicationName, "エディタ");
    EXPECT_EQ(capture->context.windowTitle, "");
    EXPECT_EQ(capture->target.focusedRole, "");
    EXPECT_EQ(capture->target.focusedIdentifier, "");
    EXPECT_EQ(capture->target.focusedElementHash, 0);
    EXPECT_FALSE(capture->target.isSecure);
    EXPECT_FALSE(AccessibilityServices::focusedValue(f.platform));
    // Two snapshots of an application without bundle identifier compare equal.
    EXPECT_EQ(AccessibilityServices::captureContext(f.platform, false)->target, capture->target);
}

TEST(CaptureRules, SecureSubroleIsNeverReadEvenWithTextAllowed) {
    Fixture f;
    f.focus({{"AXRole", text("AXTextField")},
             {"AXSubrole", text("AXSecureTextField")},
             {"AXSelectedText", text("hunter2")},
             {"AXValue", text("hunter2")},
             {"AXNumberOfCharacters", AccessibilityValue(int64_t{7})}});
    const auto capture = AccessibilityServices::captureContext(f.platform, true);
    ASSERT_TRUE(capture);
    EXPECT_TRUE(capture->target.isSecure);
    EXPECT_EQ(capture->context.selectedText, "");
    EXPECT_EQ(capture->context.focusedText, "");
    EXPECT_FALSE(AccessibilityServices::focusedValue(f.platform));
}

struct SurroundingCase {
    const char* name;
    std::optional<AccessibilityTextRange> selection;
    bool rangeReadFails;
    std::optional<int64_t> characterCount;
    size_t valueLength;
    std::optional<AccessibilityTextRange> expectedRequest;
    size_t expectedLength; // characters of focused text
};
void PrintTo(const SurroundingCase& c, std::ostream* out) {
    *out << c.name;
}

class SurroundingText : public ::testing::TestWithParam<SurroundingCase> {};

TEST_P(SurroundingText, ReadsTheRangeOrFallsBackToTheBoundedWholeValue) {
    const SurroundingCase& c = GetParam();
    Fixture f;
    // Multi-byte characters, so that the cut is checked in characters, not bytes.
    std::string value;
    for (size_t i = 0; i < c.valueLength; ++i)
        value += "あ";
    std::map<std::string, AccessibilityValue> attributes{{"AXRole", text("AXTextArea")},
                                                         {"AXValue", text(value)}};
    if (c.selection)
        attributes["AXSelectedTextRange"] = AccessibilityValue(*c.selection);
    if (c.characterCount)
        attributes["AXNumberOfCharacters"] = AccessibilityValue(*c.characterCount);
    auto element = f.focus(attributes);
    element->rangeReadFails = c.rangeReadFails;
    element->text = value;

    const std::string around = AccessibilityServices::surroundingText(f.accessibility, element);
    EXPECT_EQ(f.accessibility.requestedRange, c.expectedRequest);
    EXPECT_EQ(around.size() / 3, c.expectedLength);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SurroundingText,
    ::testing::Values(
        SurroundingCase{"CaretNearStartKeepsFullLength", AccessibilityTextRange{50, 0}, false, 3000, 3000,
                        AccessibilityTextRange{0, 400}, 400},
        SurroundingCase{"SelectionFarInIsCutTo400", AccessibilityTextRange{1000, 10}, false, 3000, 3000,
                        AccessibilityTextRange{800, 410}, 400},
        SurroundingCase{"NoRangeSmallValueIsReadWhole", std::nullopt, false, 1500, 1500, std::nullopt, 400},
        SurroundingCase{"NoRangeShortValue", std::nullopt, false, 120, 120, std::nullopt, 120},
        SurroundingCase{"NoRangeValueOverTheLimitIsNotRead", std::nullopt, false, 2001, 2001, std::nullopt,
                        0},
        SurroundingCase{"FailedRangeReadFallsBack", AccessibilityTextRange{10, 0}, true, 300, 300,
                        AccessibilityTextRange{0, 400}, 300},
        SurroundingCase{"NoCountNoText", std::nullopt, false, std::nullopt, 300, std::nullopt, 0}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
