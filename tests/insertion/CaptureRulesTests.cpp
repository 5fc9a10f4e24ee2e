/*
 * Checks what is read from the focused application before a paste, and what must stay unread. The
 * capture tests build a small accessibility tree from fakes, take a snapshot with captureContext
 * and compare its target and its context. Fields that are secure, or cannot be told from secure
 * ones, must yield no text, and a paste into such a target must end without a keystroke. Two
 * tables cover the choice of paste shortcut by application, and the rest checks how much text
 * around the caret is read and when the whole value serves instead.
 */
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "insertion/AccessibilityServices.h"
#include "insertion/Fakes.h"
#include "insertion/PasteService.h"
#include "insertion/PasteShortcutPolicy.h"
#include "support/TestSupport.h"

using namespace quillet;
using namespace quillet::test;
using platform::AccessibilityElement;
using platform::AccessibilityReadResult;
using platform::AccessibilityTextRange;
using platform::AccessibilityValue;

namespace {

// The platform holds pointers to the two fakes beside it, so they are declared first and a Fixture
// must stay where it was built: a copy would still point at the fakes of the original.
struct Fixture {
    FakeAccessibility accessibility;
    FakeWorkspace workspace;
    AccessibilityPlatform platform{&workspace, &accessibility};

    // Makes a new element the focused one, in place of any earlier one. The caller gets the same
    // element the tree refers to, so failures or text set on it after this call still take effect
    // in the next capture.
    std::shared_ptr<FakeElement> focus(std::map<std::string, AccessibilityValue> attributes) {
        auto element = std::make_shared<FakeElement>();
        element->attributes = std::move(attributes);
        accessibility.application->attributes["AXFocusedUIElement"] = AccessibilityElement(element);
        return element;
    }
};

// Names the string alternative outright, so that the conversion from a literal cannot settle on
// another type of value.
AccessibilityValue text(std::string value) {
    return AccessibilityValue(std::in_place_type<std::string>, value);
}

TEST(CaptureRules, NoFrontmostApplicationGivesNothing) {
    Fixture f;
    // Without a frontmost application there is no process to describe, so the whole capture is
    // absent rather than present with empty fields.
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
    // An application that reports no focused element is not secure. Only a focused element that
    // exists but cannot be read is treated so, which UnknownTarget covers.
    EXPECT_FALSE(capture->target.isSecure);
    EXPECT_FALSE(AccessibilityServices::focusedValue(f.platform));
    // Two snapshots of an application without bundle identifier compare equal.
    EXPECT_EQ(AccessibilityServices::captureContext(f.platform, false)->target, capture->target);
}

// Every source of text is filled in, the selection, the value and a matching count of seven, so
// only the check of the subrole can keep the text out of the capture.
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
    // focusedValue reaches the text without a capture and has to apply the same rule by itself.
    EXPECT_FALSE(AccessibilityServices::focusedValue(f.platform));
}

// A focused element that cannot be determined, or whose role cannot be read, may be a password
// field: the target reads as secure (and so is refused) and no text is read.
struct UnknownCase {
    const char* name;
    bool elementReadFails;
    bool roleReadFails;
};
// GoogleTest finds this overload by the type of its argument and prints the case's name in
// messages instead of the bytes of the struct.
void PrintTo(const UnknownCase& c, std::ostream* out) {
    *out << c.name;
}

class UnknownTarget : public ::testing::TestWithParam<UnknownCase> {};

TEST_P(UnknownTarget, ReadsAsSecureAndIsRefused) {
    const UnknownCase& c = GetParam();
    Fixture f;
    // The element is an ordinary text field with a readable value. Each case then breaks one read,
    // on the application or on the element, so the secure result can come from that failure alone.
    auto element = f.focus({{"AXRole", text("AXTextField")}, {"AXValue", text("secret")}});
    if (c.elementReadFails)
        f.accessibility.application->failingAttributes.insert("AXFocusedUIElement");
    if (c.roleReadFails)
        element->failingAttributes.insert("AXRole");
    const auto capture = AccessibilityServices::captureContext(f.platform, true);
    ASSERT_TRUE(capture);
    EXPECT_TRUE(capture->target.isSecure);
    EXPECT_EQ(capture->context.focusedText, "");
    EXPECT_EQ(capture->context.selectedText, "");

    FakePasteboard pasteboard;
    FakeKeystrokes keystrokes;
    // The paste gets the same fake platform and the target just captured, so it is the snapshot's
    // secure mark that has to lead to the refusal.
    PastePlatform paste{f.platform, &pasteboard, &keystrokes};
    EXPECT_EQ(runTask(PasteService::paste(paste, "text", capture->target, 0.5), std::chrono::seconds(5)),
              PasteResult(PasteError::secureField));
    // Returning the error is not enough: the shortcut must not have been sent before the target
    // was refused.
    EXPECT_EQ(keystrokes.posted, 0);
}

// The case names become part of the test names, where GoogleTest accepts only letters, digits and
// underscores; hence no spaces in them.
INSTANTIATE_TEST_SUITE_P(Cases, UnknownTarget,
                         ::testing::Values(UnknownCase{"FocusedElementUnreadable", true, false},
                                           UnknownCase{"RoleUnreadable", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PasteShortcut, TerminalsByRoleOrByTheirWindowClass) {
    struct Row {
        bool isTerminal;
        std::optional<std::string> application;
        bool expected;
    };
    // The role alone is enough, even with no application name. Without the role the name decides,
    // and one that merely begins like a terminal's, such as "xtermish", does not count.
    const Row rows[] = {{true, std::nullopt, true},
                        {false, std::string("XTerm"), true},
                        {false, std::string("URxvt"), true},
                        {false, std::string("org.gnome.Terminal"), true},
                        {false, std::string("kitty"), true},
                        {false, std::string("QuilletTarget"), false},
                        {false, std::string("xtermish"), false},
                        {false, std::nullopt, false}};
    for (const Row& row : rows) {
        EXPECT_EQ(PasteShortcutPolicy::usesTerminalPaste(row.isTerminal, row.application), row.expected)
            << row.application.value_or("<none>");
    }
}

// This is a narrower group than the terminals above: org.gnome.Terminal takes the terminal
// shortcut but not the primary selection, while XTerm and URxvt are in both. An unknown
// application never gets the primary selection.
TEST(CaptureRules, OnlyTerminalsWithoutAClipboardKeyPasteThePrimarySelection) {
    const std::pair<std::optional<std::string>, bool> rows[] = {
        {std::string("XTerm"), true},   {std::string("UXTerm"), true},
        {std::string("URxvt"), true},   {std::string("org.gnome.Terminal"), false},
        {std::string("sakura"), false}, {std::string("QuilletTarget"), false},
        {std::nullopt, false}};
    for (const auto& [application, expected] : rows) {
        EXPECT_EQ(PasteShortcutPolicy::pastesPrimarySelection(application), expected)
            << application.value_or("<none>");
    }
}

// An empty string means the caret is known to be at the start; no value means its place is
// unknown. Code that uses the result must keep the two apart.
TEST(CaptureRules, TextBeforeTheCaretIsReadWithTheContextAndTellsTheStartFromUnknown) {
    struct Row {
        const char* name;
        std::optional<AccessibilityTextRange> selection;
        bool rangeReadFails;
        std::optional<std::string> expected;
    };
    const std::string field = "あいうえおかきくけこさしすせそ"; // fifteen characters
    // At most eight characters are kept: with the caret at 12, those at positions 4 to 11. For a
    // selection its start counts as the caret, so {2, 5} gives the first two characters and
    // nothing of the selected text.
    const Row rows[] = {
        {"AtTheStart", AccessibilityTextRange{0, 0}, false, std::string()},
        {"AfterThree", AccessibilityTextRange{3, 0}, false, std::string("あいう")},
        {"FarInOnlyTheLastFew", AccessibilityTextRange{12, 0}, false, std::string("おかきくけこさし")},
        {"BeforeASelection", AccessibilityTextRange{2, 5}, false, std::string("あい")},
        {"NoCaret", std::nullopt, false, std::nullopt},
        {"FailedRead", AccessibilityTextRange{3, 0}, true, std::nullopt},
    };
    for (const Row& row : rows) {
        // A fresh fixture for each row, so that neither a caret nor a failure set for one row can
        // reach the next.
        Fixture f;
        std::map<std::string, AccessibilityValue> attributes{{"AXRole", text("AXTextField")}};
        if (row.selection)
            attributes["AXSelectedTextRange"] = AccessibilityValue(*row.selection);
        auto element = f.focus(attributes);
        element->text = field;
        element->rangeReadFails = row.rangeReadFails;
        EXPECT_EQ(AccessibilityServices::captureContext(f.platform, true)->context.textBeforeCaret,
                  row.expected)
            << row.name;
        // Without text reading nothing of the field is read, so nothing is known of the caret's place.
        EXPECT_EQ(AccessibilityServices::captureContext(f.platform, false)->context.textBeforeCaret,
                  std::nullopt)
            << row.name;
    }
}

// An empty selection or characterCount means the element lacks that attribute, which differs from
// a value of zero. An empty expectedRequest means that no range may be asked for at all.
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
    // The character takes three bytes in UTF-8, so 400 characters are 1,200 bytes and a cut made
    // at 400 bytes would be noticed.
    for (size_t i = 0; i < c.valueLength; ++i)
        value += "あ";
    std::map<std::string, AccessibilityValue> attributes{{"AXRole", text("AXTextArea")},
                                                         {"AXValue", text(value)}};
    if (c.selection)
        attributes["AXSelectedTextRange"] = AccessibilityValue(*c.selection);
    // The count is given apart from the value, so a case can have text whose length the element
    // does not tell.
    if (c.characterCount)
        attributes["AXNumberOfCharacters"] = AccessibilityValue(*c.characterCount);
    auto element = f.focus(attributes);
    element->rangeReadFails = c.rangeReadFails;
    element->text = value;

    const std::string around = AccessibilityServices::surroundingText(f.accessibility, element);
    // The range is compared even when its read fails: FailedRangeReadFallsBack must have asked for
    // {0, 400} before it turned to the value.
    EXPECT_EQ(f.accessibility.requestedRange, c.expectedRequest);
    EXPECT_EQ(around.size() / 3, c.expectedLength);
}

// The request starts 200 characters before the selection, but not below 0, and is 400 longer than
// the selection: {1000, 10} gives {800, 410}, and the answer is then cut to 400. A caret at 50
// still asks for 400 from the start, not 250. Without a usable range the value is read only if the
// count is known and not too large: 1,500 passes and is cut to 400, while 2,001 or no count gives
// nothing.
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
