#include <gtest/gtest.h>

#include "insertion/Fakes.h"
#include "insertion/PasteService.h"
#include "support/TestSupport.h"

using namespace quillet;
using namespace quillet::test;

namespace {

// Refusals that the real desktop cannot be put into on demand (accessibility switched off), and the
// order of the checks: nothing is read from or written to the pasteboard, nothing is typed.
struct Refusal {
    FakeAccessibility accessibility;
    FakeWorkspace workspace;
    FakePasteboard pasteboard;
    FakeKeystrokes keystrokes;

    std::optional<PasteResult> paste(const InputTarget& target) {
        PastePlatform platform{{&workspace, &accessibility}, &pasteboard, &keystrokes};
        return runTask(PasteService::paste(platform, "text", target, 0.5), std::chrono::seconds(5));
    }
};

TEST(PasteRefusal, WithoutAccessibilityAsksForItAndTouchesNothing) {
    Refusal r;
    r.accessibility.trusted = false;
    EXPECT_EQ(r.paste(InputTarget{}), PasteResult(PasteError::notTrusted));
    EXPECT_EQ(r.accessibility.prompts, 1);
    EXPECT_EQ(r.pasteboard.uses, 0);
    EXPECT_EQ(r.keystrokes.posted, 0);
}

TEST(PasteRefusal, SecureTargetIsRefusedBeforeAnythingIsRead) {
    Refusal r;
    InputTarget secure;
    secure.isSecure = true;
    r.workspace.frontmost.reset(); // would be targetChanged if it got that far
    EXPECT_EQ(r.paste(secure), PasteResult(PasteError::secureField));
    EXPECT_EQ(r.pasteboard.uses, 0);
}

TEST(PasteRefusal, NoFrontmostApplicationIsATargetChange) {
    Refusal r;
    r.workspace.frontmost.reset();
    EXPECT_EQ(r.paste(InputTarget{}), PasteResult(PasteError::targetChanged));
    EXPECT_EQ(r.pasteboard.uses, 0);
    EXPECT_EQ(r.keystrokes.posted, 0);
}

// A keystroke that changed the keyboard for itself is undone once the wait for its text has ended,
// and only then; a refused paste types nothing and has nothing to undo.
TEST(PasteRefusal, TheKeystrokeIsDoneWhenTheWaitForItsTextEnds) {
    Refusal r;
    const InputTarget target =
        AccessibilityServices::captureContext({&r.workspace, &r.accessibility}, false)->target;
    EXPECT_EQ(r.paste(target), PasteResult(PasteOutcome::sentUnconfirmed)); // the fake shows no text
    EXPECT_EQ(r.keystrokes.posted, 1);
    EXPECT_EQ(r.keystrokes.postedWhenDone, 1);

    Refusal refused;
    refused.workspace.frontmost.reset();
    EXPECT_EQ(refused.paste(target), PasteResult(PasteError::targetChanged));
    EXPECT_EQ(refused.keystrokes.postedWhenDone, -1);
}

TEST(PasteRefusal, DescriptionsAreTheUserFacingTexts) {
    EXPECT_EQ(description(PasteError::notTrusted), "アクセシビリティの許可が必要です。");
    EXPECT_EQ(description(PasteError::secureField), "パスワード欄には入力しません。");
    EXPECT_EQ(description(PasteError::targetChanged),
              "入力先が変わったため入力せず、クリップボードも変更していません。");
}

} // namespace
