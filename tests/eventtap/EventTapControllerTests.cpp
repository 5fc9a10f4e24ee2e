/*
 * Types real key events into the X display through XTest and checks which hotkey actions the
 * controller delivers from the real X11 tap. A test calls startWith first, then type, which plays
 * its steps in order and spins the event loop so that deliveries collect in the fixture before
 * they are compared. Gestures are told apart by real elapsed time, so the pauses in the steps are
 * part of what is tested. The paste tests also send keystrokes through the application's own
 * synthesizer, which shares a ledger with the tap, and expect them to leave the gesture alone. The
 * last test switches the display's keyboard layout.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QProcess>

#include "dictation/EventTapController.h"
#include "platform/linux/x11/InjectedKeyLedger.h"
#include "platform/linux/x11/KeyboardEventTapX11.h"
#include "platform/linux/x11/KeystrokeSynthesizerX11.h"
#include "support/TestSupport.h"
#include "targetapp/XTestKeyboard.h"

using namespace quillet;
using Actions = std::vector<HotkeyAction>;
using A = HotkeyAction;

namespace {

// One step typed as the user: press or release a key (by keysym), or let time pass.
struct Step {
    // `key` is read for press and release only, `ms` for wait only, so each helper below leaves
    // the other at its default.
    enum Kind { press, release, wait } kind;
    const char* key = nullptr;
    int ms = 0;
};
Step down(const char* key) {
    return {Step::press, key};
}
Step up(const char* key) {
    return {Step::release, key};
}
Step pause(int ms) {
    return {Step::wait, nullptr, ms};
}
// Longer than the minimum hold of 0.15 s, shorter than a test should take.
Step hold() {
    return pause(250);
}

// The real tap on the session's display, feeding a controller whose deliveries are recorded.
class RealTap : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip or fatal failure during SetUp keeps the test body from running, so no test types
        // without an open keyboard.
        QUILLET_REQUIRE_DISPLAY();
        ASSERT_TRUE(keyboard.isOpen());
    }

    // The hotkey is chosen and the recorder connected before start(), so that no delivery can come
    // before there is something to record it.
    void startWith(HotkeyChoice hotkey) {
        controller = std::make_unique<EventTapController>(
            [this] { return std::make_unique<platform::KeyboardEventTapX11>(ledger); });
        controller->hotkey = hotkey;
        QObject::connect(controller.get(), &EventTapController::actionsDelivered,
                         [this](const Actions& actions) {
                             // Counts batches, not actions: an empty batch raises this and leaves
                             // `delivered` as it was, which is how the idle Escape test sees it.
                             ++deliveries;
                             delivered.insert(delivered.end(), actions.begin(), actions.end());
                         });
        controller->start();
        ASSERT_TRUE(controller->isInstalled());
        settle();
    }

    // Only wait steps and the closing settle spin the loop here, so that settle is what gives the
    // last events time to arrive before the caller compares. It also adds 120 ms to the gap
    // between two calls.
    void type(const std::vector<Step>& steps) {
        for (const Step& step : steps) {
            switch (step.kind) {
            case Step::press:
                ASSERT_TRUE(keyboard.press(step.key)) << step.key << " has no key";
                break;
            case Step::release:
                ASSERT_TRUE(keyboard.release(step.key)) << step.key;
                break;
            case Step::wait:
                test::spinFor(std::chrono::milliseconds(step.ms));
                break;
            }
        }
        settle();
    }

    // Raw events reach us a moment after XTest put them in.
    void settle() { test::spinFor(std::chrono::milliseconds(120)); }

    test::XTestKeyboard keyboard;
    // One ledger for the tap and the test's synthesizer, as the application wires them.
    std::shared_ptr<platform::InjectedKeyLedger> ledger = std::make_shared<platform::InjectedKeyLedger>();
    std::unique_ptr<EventTapController> controller;
    Actions delivered;
    int deliveries = 0;
};

// `name` becomes the last part of the test's name, so it must be unique in the suite and made of
// letters and digits.
struct GestureCase {
    const char* name;
    std::vector<Step> steps;
    Actions expected;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of its
// type; without it a failure would print the case as raw bytes.
void PrintTo(const GestureCase& c, std::ostream* out) {
    *out << c.name;
}

// WithParamInterface adds only the parameter. TestWithParam would bring in a second Test base
// beside the one from RealTap.
class Gestures : public RealTap, public ::testing::WithParamInterface<GestureCase> {};

// The whole list is compared in order, so a surplus action fails as surely as a missing one.
TEST_P(Gestures, DeliverTheMachinesActions) {
    startWith(HotkeyChoice::rightOption);
    type(GetParam().steps);
    EXPECT_EQ(delivered, GetParam().expected);
}

// Hold lasts 250 ms, over the 0.15 s minimum, and finishes; Tap has no wait before its release and
// cancels. In the double press the first tap is cancelled, the second, 80 ms later, starts the
// locked recording, and a third press 400 ms on finishes it, with nothing added by its release.
// Once another key has cancelled a hold, the hotkey's own release adds nothing, even after a
// further 250 ms.
INSTANTIATE_TEST_SUITE_P(
    RightOption, Gestures,
    ::testing::Values(
        GestureCase{"Hold", {down("Alt_R"), hold(), up("Alt_R")}, {A::startRecording, A::finishRecording}},
        GestureCase{"Tap", {down("Alt_R"), up("Alt_R")}, {A::startRecording, A::cancelRecording}},
        GestureCase{
            "DoublePressLocksAndNextPressFinishes",
            {down("Alt_R"), up("Alt_R"), pause(80), down("Alt_R"), up("Alt_R"), pause(400), down("Alt_R"),
             up("Alt_R")},
            {A::startRecording, A::cancelRecording, A::startLockedRecording, A::finishLockedRecording}},
        GestureCase{"ChordWithAnotherModifierCancels",
                    {down("Alt_R"), pause(50), down("Shift_L"), up("Shift_L"), hold(), up("Alt_R")},
                    {A::startRecording, A::cancelRecording}},
        GestureCase{"ModifierHeldFirstSuppresses",
                    {down("Shift_L"), down("Alt_R"), hold(), up("Alt_R"), up("Shift_L")},
                    {}},
        GestureCase{"OrdinaryKeyDuringHoldCancels",
                    {down("Alt_R"), pause(50), down("a"), up("a"), hold(), up("Alt_R")},
                    {A::startRecording, A::cancelRecording}},
        GestureCase{"EscapeDuringHoldCancels",
                    {down("Alt_R"), pause(50), down("Escape"), up("Escape"), up("Alt_R")},
                    {A::startRecording, A::cancelRecording}},
        GestureCase{"MediaKeyDuringHoldCancels",
                    {down("Alt_R"), pause(50), down("XF86AudioPlay"), up("XF86AudioPlay"), up("Alt_R")},
                    {A::startRecording, A::cancelRecording}},
        GestureCase{
            "MediaKeyWhileUpIsIgnored",
            {down("XF86AudioRaiseVolume"), up("XF86AudioRaiseVolume"), down("Alt_R"), hold(), up("Alt_R")},
            {A::startRecording, A::finishRecording}},
        GestureCase{"SiblingKeyIsNotTheHotkey", {down("Alt_L"), hold(), up("Alt_L")}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The press of Escape brings one empty batch and its release none, hence exactly one delivery with
// no action in it.
TEST_F(RealTap, EscapeWhileIdleStillCallsBack) {
    startWith(HotkeyChoice::rightOption);
    type({down("Escape"), up("Escape")});
    EXPECT_EQ(deliveries, 1);
    EXPECT_TRUE(delivered.empty());
}

struct SideCase {
    HotkeyChoice hotkey;
    const char* key;
    const char* sibling;
};
void PrintTo(const SideCase& c, std::ostream* out) {
    *out << c.hotkey.rawValue();
}

class LeftRight : public RealTap, public ::testing::WithParamInterface<SideCase> {};

// The sibling goes first and must leave the list empty. The list is not cleared in between, so the
// second comparison covers both halves.
TEST_P(LeftRight, OnlyTheChosenSideStartsARecording) {
    startWith(GetParam().hotkey);
    // The 400 ms pause, plus type's own 120 ms, keeps the sibling's press well apart from the next
    // one, so the two are not timed like a double press.
    type({down(GetParam().sibling), hold(), up(GetParam().sibling), pause(400)});
    EXPECT_EQ(delivered, Actions{}) << GetParam().sibling << " must not count as " << GetParam().key;
    type({down(GetParam().key), hold(), up(GetParam().key)});
    EXPECT_EQ(delivered, (Actions{A::startRecording, A::finishRecording}));
}

// Each modifier appears twice with key and sibling swapped, so a tap that favoured one side would
// fail one of the two rows.
INSTANTIATE_TEST_SUITE_P(HotkeyChoices, LeftRight,
                         ::testing::Values(SideCase{HotkeyChoice::rightOption, "Alt_R", "Alt_L"},
                                           SideCase{HotkeyChoice::leftOption, "Alt_L", "Alt_R"},
                                           SideCase{HotkeyChoice::rightCommand, "Super_R", "Super_L"},
                                           SideCase{HotkeyChoice::leftCommand, "Super_L", "Super_R"},
                                           SideCase{HotkeyChoice::rightControl, "Control_R", "Control_L"},
                                           SideCase{HotkeyChoice::leftControl, "Control_L", "Control_R"},
                                           SideCase{HotkeyChoice::rightShift, "Shift_R", "Shift_L"},
                                           SideCase{HotkeyChoice::leftShift, "Shift_L", "Shift_R"}),
                         [](const auto& info) { return std::string(info.param.hotkey.rawValue()); });

// Our own paste keystroke comes back through the tap from the XTEST device, like the test's keys do;
// with a Control hotkey its Control press must not start a recording, and with the hotkey held it
// must not count as another key.
TEST_F(RealTap, OwnPasteKeystrokeIsIgnored) {
    platform::KeystrokeSynthesizerX11 synthesizer(ledger);
    startWith(HotkeyChoice::leftControl);
    ASSERT_TRUE(synthesizer.postKeystroke(platform::KeystrokeSynthesizer::keyCodeV,
                                          platform::KeystrokeSynthesizer::commandFlag));
    // This keystroke did not go through type, so nothing has waited for it yet. Without the settle
    // the list could be empty merely because the events had not arrived.
    settle();
    EXPECT_EQ(delivered, Actions{});

    // The hotkey is down for about 170 ms (50 plus the settle) before the paste, so the recording
    // is under way. If V counted as another key, a cancel would take the place of the finish, as
    // in OrdinaryKeyDuringHoldCancels.
    type({down("Control_L"), pause(50)});
    ASSERT_TRUE(synthesizer.postKeystroke(platform::KeystrokeSynthesizer::keyCodeV,
                                          platform::KeystrokeSynthesizer::commandFlag));
    type({hold(), up("Control_L")});
    EXPECT_EQ(delivered, (Actions{A::startRecording, A::finishRecording}));
}

TEST_F(RealTap, OwnPasteWithAnotherHotkeyHeldIsIgnored) {
    platform::KeystrokeSynthesizerX11 synthesizer(ledger);
    startWith(HotkeyChoice::rightOption);
    type({down("Alt_R"), pause(50)});
    // Releases and re-presses the held Alt_R around Control+V; none of it is the user's.
    ASSERT_TRUE(synthesizer.postKeystroke(platform::KeystrokeSynthesizer::keyCodeV,
                                          platform::KeystrokeSynthesizer::commandFlag));
    type({hold(), up("Alt_R")});
    // Had the synthetic release and press of Alt_R been taken for the user's, the recording would
    // have ended early and another begun, giving more than this one pair.
    EXPECT_EQ(delivered, (Actions{A::startRecording, A::finishRecording}));
}

TEST_F(RealTap, StopRemovesTheTap) {
    startWith(HotkeyChoice::rightOption);
    controller->stop();
    EXPECT_FALSE(controller->isInstalled());
    // The same steps as the Hold gesture, which delivers two actions while the tap is installed,
    // so an empty list here shows that the stop took effect.
    type({down("Alt_R"), hold(), up("Alt_R")});
    EXPECT_EQ(delivered, Actions{});
}

// The first-run window offers right Alt only where the layout keeps it Alt; on European layouts it is
// AltGr (Debian's jp layout keeps Alt_R). Read from the keymap in force, each time it is asked.
TEST_F(RealTap, RightAltIsAltGrOnlyInLayoutsThatMakeItSo) {
    startWith(HotkeyChoice::rightControl);
    // Waits for setxkbmap to exit. A program that cannot be started gives a negative code, so that
    // too counts as failure.
    const auto layout = [](const char* name) {
        return QProcess::execute(QStringLiteral("setxkbmap"),
                                 {QStringLiteral("-layout"), QLatin1String(name)}) == 0;
    };
    struct Row {
        const char* layout;
        bool altGr;
    };
    // The expected answer flips on every row, so a value remembered from the previous layout would
    // fail the next one.
    for (const Row row : {Row{"de", true}, Row{"us", false}, Row{"fr", true}, Row{"jp", false}}) {
        SCOPED_TRACE(row.layout);
        ASSERT_TRUE(layout(row.layout));
        // Polled, because the new keymap may reach this client only after setxkbmap has exited.
        EXPECT_TRUE(test::waitFor([&] { return controller->rightOptionIsLevel3Shift() == row.altGr; }));
    }
    // The layout belongs to the display and outlives this test, so it is left on "us" for whatever
    // runs next.
    ASSERT_TRUE(layout("us"));
}

} // namespace
