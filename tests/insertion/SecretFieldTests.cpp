// Fields for secrets whose role does not say so, in real GTK 3 and GTK 4 applications: what tells is
// how the field is introduced (its label, placeholder or tooltip). Such a field is secure: nothing of
// its text is read, and a paste is refused like in a password field; an ordinary field beside them is
// read as before.

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include "DesktopFixture.h"
#include "insertion/AccessibilityServices.h"
#include "platform/linux/atspi/AccessibilityAtspi.h"
#include "targetapp/TargetAppProcess.h"

namespace quillet::test {
namespace {

TEST(SecretFieldWords, NameASecretInEnglishAndJapanese) {
    for (const char* label : {"Password", "パスワード(_P)", "New passphrase:", "PIN",
                              "Enter PIN:", "SIM pin code", "暗証番号", "Passcode", "Wi-Fi passwd"}) {
        EXPECT_TRUE(platform::AccessibilityAtspi::namesASecret(label)) << label;
    }
    for (const char* label :
         {"", "名前", "Name", "Pinned notes", "Spinner", "Shipping", "Search", "GtkEntry"}) {
        EXPECT_FALSE(platform::AccessibilityAtspi::namesASecret(label)) << label;
    }
}

class SecretFields : public ::testing::TestWithParam<const char*> {};

TEST_P(SecretFields, AreNeverReadNorPastedInto) {
    QUILLET_REQUIRE_DESKTOP();
    const std::string version = GetParam();
    Desktop& desktop = Desktop::shared();
    TargetAppProcess app(QStringLiteral(QUILLET_SYSTEM_PYTHON),
                         {QStringLiteral(QUILLET_GTK_SECRET_FIELDS), QString::fromStdString(version)});
    ASSERT_TRUE(app.isReady());

    struct Case {
        const char* field;
        bool secure;
    };
    std::vector<Case> cases{
        {"shown", true}, {"pin", true}, {"purpose", true}, {"tooltip", true}, {"name", false}};
    if (version == "4") {
        cases.push_back({"peeked", true});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        ASSERT_TRUE(app.focus(c.field));
        // The focus arrives through the window manager and the accessibility bus a moment later.
        const std::string title = std::string("Secret ") + c.field;
        std::optional<CaptureResult> capture;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 15000) {
            capture = AccessibilityServices::captureContext(desktop.reader(), true);
            if (capture && capture->target.processIdentifier == app.processIdentifier() &&
                capture->target.focusedElementHash != 0 && capture->context.windowTitle == title &&
                capture->target.focusedRole == "AXTextField") {
                break;
            }
            capture.reset();
            spinFor(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(capture) << "the field never had the focus";
        EXPECT_EQ(capture->target.isSecure, c.secure);
        const std::optional<std::string> value = AccessibilityServices::focusedValue(desktop.reader());
        if (c.secure) {
            EXPECT_EQ(capture->context.focusedText, "");
            EXPECT_EQ(capture->context.selectedText, "");
            EXPECT_FALSE(value) << *value;
        } else {
            EXPECT_EQ(value, "Taro");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Gtk, SecretFields, ::testing::Values("3", "4"),
                         [](const auto& info) { return std::string("Gtk") + info.param; });

} // namespace
} // namespace quillet::test
