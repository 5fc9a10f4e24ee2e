#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "insertion/AccessibilityServices.h"
#include "insertion/DesktopFixture.h"
#include "support/TestSupport.h"

using namespace quillet;
using quillet::test::Desktop;
using quillet::test::Toolkit;

namespace {

// 1500 distinct-looking characters, so that a wrong offset shows in the compared text.
std::string longText() {
    std::string text;
    for (int i = 0; text.size() < 1500; ++i) {
        text += std::to_string(i % 10);
        text += static_cast<char>('a' + i % 26);
    }
    return text.substr(0, 1500);
}

struct CaptureCase {
    const char* name;
    const char* field;
    std::string text;
    int selectionStart;
    int selectionLength;
    std::string role;
    bool isSecure;
    std::string selectedText;
    std::string focusedText;
};

void PrintTo(const CaptureCase& c, std::ostream* out) {
    *out << c.name;
}

class FocusCapture : public ::testing::TestWithParam<std::tuple<Toolkit, CaptureCase>> {};

TEST_P(FocusCapture, ReadsRoleSecurityTitleAndTextAroundTheCaret) {
    QUILLET_REQUIRE_DESKTOP();
    const auto& [toolkit, c] = GetParam();
    Desktop& desktop = Desktop::shared();
    test::TargetAppProcess& app = desktop.app(toolkit);
    if (!c.text.empty()) {
        ASSERT_TRUE(app.setText(c.field, c.text));
        ASSERT_TRUE(app.select(c.field, c.selectionStart, c.selectionLength));
    }
    ASSERT_TRUE(desktop.focus(c.field, toolkit));

    const auto capture = AccessibilityServices::captureContext(desktop.reader(), true);
    ASSERT_TRUE(capture);
    EXPECT_EQ(capture->target.processIdentifier, app.processIdentifier());
    EXPECT_EQ(capture->target.bundleIdentifier, std::optional<std::string>(test::applicationName(toolkit)));
    EXPECT_EQ(capture->context.applicationName, test::applicationName(toolkit));
    EXPECT_EQ(capture->context.windowTitle, "Quillet Target");
    EXPECT_EQ(capture->target.windowTitle, "Quillet Target");
    EXPECT_EQ(capture->target.focusedRole, c.role);
    EXPECT_EQ(capture->target.isSecure, c.isSecure);
    EXPECT_NE(capture->target.focusedElementHash, 0);
    EXPECT_EQ(capture->context.selectedText, c.selectedText);
    EXPECT_EQ(capture->context.focusedText, c.focusedText);

    // Without text reading the identity is the same and no text is taken.
    const auto identityOnly = AccessibilityServices::captureContext(desktop.reader(), false);
    ASSERT_TRUE(identityOnly);
    EXPECT_EQ(identityOnly->target, capture->target);
    EXPECT_EQ(identityOnly->context.selectedText, "");
    EXPECT_EQ(identityOnly->context.focusedText, "");

    const auto value = AccessibilityServices::focusedValue(desktop.reader());
    if (c.isSecure) {
        EXPECT_FALSE(value);
    } else {
        ASSERT_TRUE(value);
        EXPECT_EQ(*value, c.text);
    }
}

const std::string kLong = longText();

INSTANTIATE_TEST_SUITE_P(
    Fields, FocusCapture,
    ::testing::Combine(
        ::testing::Values(Toolkit::qt, Toolkit::gtk),
        ::testing::Values(
            CaptureCase{"LineEditSelection", "line", "hello world", 6, 5, "AXTextField", false, "world",
                        "hello world"},
            // Caret at 50: the read starts at 0 and still asks for 400 (the clamp does not shorten it).
            CaptureCase{"EditorCaretNearStart", "editor", kLong, 50, 0, "AXTextArea", false, "",
                        kLong.substr(0, 400)},
            // Selection 1000+10: the read is 800..1210, cut to its first 400 characters.
            CaptureCase{"EditorSelectionFarIn", "editor", kLong, 1000, 10, "AXTextArea", false,
                        kLong.substr(1000, 10), kLong.substr(800, 400)},
            CaptureCase{"PasswordFieldIsNeverRead", "password", "", 0, 0, "AXTextField", true, "", ""})),
    [](const auto& info) {
        return test::toolkitName(std::get<0>(info.param)) + std::get<1>(info.param).name;
    });

// A window whose accessibility tree is far larger than any walk would visit: the password field comes
// after thousands of labels. The capture never reads it as "not secure": either the password field
// is found, or the target is unknown, which is refused like one; and it answers within its bounds.
class LargeWindowCapture : public ::testing::TestWithParam<Toolkit> {};

TEST_P(LargeWindowCapture, NeverTakesThePasswordFieldAfterThousandsOfLabelsForAnOrdinaryOne) {
    QUILLET_REQUIRE_DESKTOP();
    Desktop& desktop = Desktop::shared();
    const std::unique_ptr<test::TargetAppProcess> app = Desktop::start(GetParam());
    ASSERT_TRUE(app->isReady());
    ASSERT_TRUE(app->command("labels 4100", std::chrono::seconds(60)));
    // Thousands of new labels keep the application busy with the accessibility bus for a while on a
    // loaded machine: the first command after them gets the time that takes.
    ASSERT_TRUE(app->command("focus line", std::chrono::seconds(60)));
    ASSERT_TRUE(desktop.focus(*app, "line"));
    ASSERT_TRUE(app->focus("password"));
    // Wait until the capture describes this application's active window, then judge the last one.
    std::optional<CaptureResult> capture;
    std::chrono::milliseconds longest{0};
    const auto started = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - started < std::chrono::seconds(20)) {
        const auto one = std::chrono::steady_clock::now();
        capture = AccessibilityServices::captureContext(desktop.reader(), false);
        longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - one));
        if (capture && capture->target.processIdentifier == app->processIdentifier() &&
            capture->context.windowTitle == "Quillet Target") {
            break;
        }
        app->focus("password");
        test::spinFor(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(capture);
    ASSERT_EQ(capture->target.processIdentifier, app->processIdentifier());
    EXPECT_TRUE(capture->target.isSecure) << "role \"" << capture->target.focusedRole << "\"";
    std::cout << "capture in a window of 4100 labels: " << capture->target.focusedRole << " hash "
              << capture->target.focusedElementHash << ", longest capture " << longest.count() << " ms"
              << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Toolkits, LargeWindowCapture, ::testing::Values(Toolkit::qt, Toolkit::gtk),
                         [](const auto& info) { return test::toolkitName(info.param); });

TEST(FocusCaptureIdentity, DistinguishesFieldsWindowsAndTitleChanges) {
    QUILLET_REQUIRE_DESKTOP();
    Desktop& desktop = Desktop::shared();
    ASSERT_TRUE(desktop.focus("line"));
    const auto line = AccessibilityServices::captureContext(desktop.reader(), false);
    const auto lineAgain = AccessibilityServices::captureContext(desktop.reader(), false);
    ASSERT_TRUE(line && lineAgain);
    EXPECT_EQ(line->target, lineAgain->target) << "the hash must be stable for one element";

    ASSERT_TRUE(desktop.focus("editor"));
    const auto editor = AccessibilityServices::captureContext(desktop.reader(), false);
    ASSERT_TRUE(editor);
    EXPECT_NE(editor->target.focusedElementHash, line->target.focusedElementHash);

    ASSERT_TRUE(desktop.focus("other"));
    const auto other = AccessibilityServices::captureContext(desktop.reader(), false);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->context.windowTitle, "Quillet Target Other");
    EXPECT_NE(other->target, line->target);

    ASSERT_TRUE(desktop.focus("line"));
    ASSERT_TRUE(desktop.target->command("title " + QByteArray("Quillet Target *edited").toBase64()));
    test::spinFor(std::chrono::milliseconds(100));
    const auto retitled = AccessibilityServices::captureContext(desktop.reader(), false);
    ASSERT_TRUE(desktop.target->command("title " + QByteArray("Quillet Target").toBase64()));
    ASSERT_TRUE(retitled);
    EXPECT_EQ(retitled->target.windowTitle, "Quillet Target *edited");
    EXPECT_EQ(retitled->target.focusedElementHash, line->target.focusedElementHash);
    EXPECT_NE(retitled->target, line->target);
}

} // namespace
