#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QLoggingCategory>

#include "ControllerRig.h"

using namespace quillet;
using namespace quillet::test;
using namespace std::chrono_literals;

namespace {

const std::string kMicrophoneChanged =
    "マイクが切り替わったため録音を取り消しました。もう一度お試しください。";
const std::string kConfirmed = "入力を確認しました";
// A marker in the expected failure, not a message: it matches any text but the empty one.
const std::string kAny = "*";

// The waits of a dictation at which a test can hold it: the start task's microphone start, focus
// snapshot, polishing preparation and recognizer preparation, and the finalization's transcript,
// polishing answer and paste.
enum class Point { microphone, snapshot, prepare, recognizer, transcript, polish, paste };
// An error is not sent while waiting but set up before the press, and late cancels the dictation
// and starts a second one. The names below and allCases() rely on the order of both enums.
enum class Event { release, quickTap, escape, sleep, microphoneLoss, hotkeyChange, error, late };

const char* name(Point p) {
    // Indexed by the enum's value, so the order must match Point, and a new value without a name
    // here would read past the end.
    static const char* names[] = {"Microphone", "Snapshot", "Prepare", "Recognizer",
                                  "Transcript", "Polish",   "Paste"};
    return names[int(p)];
}
const char* name(Event e) {
    static const char* names[] = {"Release",        "QuickTap",     "Escape", "Sleep",
                                  "MicrophoneLoss", "HotkeyChange", "Error",  "Late"};
    return names[int(e)];
}
bool inFinalization(Point p) {
    // Relies on the transcript, polishing and paste being declared last in Point.
    return p >= Point::transcript;
}

Gate* gateOf(World& world, Point p) {
    switch (p) {
    case Point::microphone:
        return &world.microphone;
    case Point::snapshot:
        return &world.snapshot;
    case Point::prepare:
        return &world.prepare;
    case Point::recognizer:
        return &world.recognizer;
    case Point::transcript:
        return &world.finishing;
    case Point::paste:
        return &world.paste;
    case Point::polish:
        break;
    }
    // Polishing has no gate; a test holds it through World's holdAnswers flag, so callers must
    // handle null.
    return nullptr;
}

struct Expected {
    // Also the number of history items expected.
    int pasted;
    std::string failure; // empty: none may be shown; kAny: some failure text
    std::string success; // empty: none may be shown
};

// What the user sees and gets when `event` happens while the dictation waits at `point`.
Expected expectedFor(Point point, Event event) {
    const Expected nothing{0, "", ""};
    const Expected inserted{1, "", kConfirmed};
    const bool finalizing = inFinalization(point);
    switch (event) {
    case Event::release:
        // During finalization the event is a new hold from 2.0 to 2.5, which must not add a second
        // paste.
        return inserted;
    case Event::escape: // during finalization the hotkey machine is idle: Escape does nothing
        return finalizing ? inserted : nothing;
    case Event::quickTap:
    case Event::sleep:
    case Event::hotkeyChange:
        if (!finalizing)
            return nothing;
        // Cancelled while waiting for the transcript: its failure still shows when it arrives. While
        // polishing: dropped silently. During the paste: not noticed, the text goes in.
        if (point == Point::transcript)
            return {0, kAny, ""};
        return point == Point::polish ? nothing : inserted;
    case Event::microphoneLoss:
        // A recording that loses its microphone ends with a failure text (the interruption, or the
        // missing input its recognizer preparation finds); a finished one is not affected.
        return finalizing ? inserted : Expected{0, kAny, ""};
    case Event::error:
        switch (point) {
        case Point::microphone:
            return {0, "start failed", ""};
        case Point::snapshot:
            return {0, "入力先を確認できませんでした。", ""};
        case Point::prepare:
            return inserted; // preparing a session cannot fail
        case Point::recognizer:
            return {0, "recognizer broken", ""};
        case Point::transcript:
            return {0, "transcript broken", ""};
        case Point::polish:
            // A failed polishing does not lose the dictation: it is still pasted, and the reason
            // is added to the success message instead of being shown as a failure.
            return {1, "", kConfirmed + "・清書できませんでした: model down"};
        case Point::paste:
            return {0, "アクセシビリティの許可が必要です。", ""};
        }
        break;
    // A first dictation held at its paste still goes in, so with the second there are two; at the
    // other waits only the second is pasted.
    case Event::late:
        // The held dictation was cancelled and a second one started before the held result arrived.
        return {point == Point::paste ? 2 : 1, "", kConfirmed};
    }
    // Every listed pair has returned by now; this serves only values outside the enums.
    return nothing;
}

struct Case {
    Point point;
    Event event;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case. It
// prints a case as PolishxEscape.
void PrintTo(const Case& c, std::ostream* out) {
    *out << name(c.point) << "x" << name(c.event);
}

class AwaitPoints : public ::testing::TestWithParam<Case> {};

TEST_P(AwaitPoints, EventWhileWaitingGivesTheDesignedOutcome) {
    const auto [point, event] = GetParam();
    ControllerRig rig;
    World& world = rig.world();
    AppModel& model = rig.model();

    if (event == Event::error) {
        std::lock_guard guard(world.mutex);
        // Each facility is compared with the point, so only the one under test fails. The prepare
        // wait matches none of them and runs without a failure.
        world.microphoneStartFailure =
            point == Point::microphone ? std::optional<std::string>("start failed") : std::nullopt;
        world.hasFrontmost = point != Point::snapshot;
        world.recognizerFailure =
            point == Point::recognizer ? std::optional<std::string>("recognizer broken") : std::nullopt;
        world.transcriptFailure =
            point == Point::transcript ? std::optional<std::string>("transcript broken") : std::nullopt;
        world.modelFailure = point == Point::polish ? std::optional<std::string>("model down") : std::nullopt;
        world.trusted = point != Point::paste;
    }
    Gate* gate = gateOf(world, point);
    if (gate) {
        // Held before the press, or the dictation could run past the point before the test looks.
        gate->hold();
    } else {
        std::lock_guard guard(world.mutex);
        world.holdAnswers = true;
    }
    const auto held = [&] {
        if (gate)
            return gate->waiting();
        std::lock_guard guard(world.mutex);
        return !world.heldAnswers.empty();
    };
    const auto releaseHeld = [&] {
        if (gate) {
            gate->release();
        } else {
            {
                std::lock_guard guard(world.mutex);
                // Cleared first, so that a later request, such as the second dictation's, is
                // answered without being held.
                world.holdAnswers = false;
            }
            rig.answerHeld(event == Event::error ? std::optional<std::string>("model down") : std::nullopt);
        }
    };

    bool keyDown = true;
    rig.press(0.0);
    if (inFinalization(point)) {
        // The release waits for the recording to show, so it ends a running recording and leads to
        // finalization instead of meeting one that is still starting.
        ASSERT_TRUE(rig.waitUntil([&] { return model.state() == FlowState::recording(); }));
        rig.release(1.0);
        keyDown = false;
    }
    ASSERT_TRUE(rig.waitUntil(held)) << "the dictation never reached the wait";
    // Remembered so the late case can tell the first dictation's entries from those of the second.
    const RecordingGeneration first = *model.lifecycle().phase().generation();

    std::size_t secondStarted = 0;
    switch (event) {
    case Event::release:
        if (keyDown) {
            rig.release(1.0);
            keyDown = false;
        } else { // a new hold during finalization
            // Key times go on from the release at 1.0; half a second makes this a hold, where the
            // quick tap below lasts 0.05.
            rig.press(2.0);
            rig.release(2.5);
        }
        break;
    case Event::quickTap:
        if (keyDown) {
            rig.release(0.05);
            keyDown = false;
        } else {
            rig.press(2.0);
            rig.release(2.05);
        }
        break;
    case Event::escape:
        rig.escape(0.5);
        break;
    case Event::sleep:
        rig.sleep();
        break;
    case Event::microphoneLoss:
        rig.loseMicrophone();
        break;
    case Event::hotkeyChange:
        model.updateSettings([](WordloomSettings& s) { s.hotkey = HotkeyChoice::rightShift; });
        model.applyHotkeyChange();
        EXPECT_EQ(world.tapsMade, 2) << "the tap is made again for the new key";
        break;
    // The failure is already in place and takes effect when the held wait is let go.
    case Event::error:
        break;
    case Event::late:
        if (keyDown) {
            rig.escape(0.5);
            // The key has to come up after Escape, so that the press at 3.0 is a new one.
            rig.release(0.6);
            keyDown = false;
        } else {
            rig.press(2.0);
            rig.release(2.05);
        }
        // The lifecycle must come free while the first dictation's call is still held; otherwise
        // the second could not start before the late result.
        ASSERT_TRUE(rig.waitUntil([&] { return !model.lifecycle().isBusy(); }));
        rig.press(3.0);
        ASSERT_TRUE(rig.waitUntil([&] { return model.state() == FlowState::recording(); }));
        // States from this index on belong to the second dictation; the loop at the end searches
        // them for failures.
        secondStarted = rig.states().size();
        break;
    }
    rig.waitUntil([] { return true; }); // let queued key events reach the controller
    QCoreApplication::processEvents();
    // Comes after the queued events are processed, so the controller meets the event first and the
    // held result second.
    releaseHeld();

    if (event == Event::microphoneLoss && !inFinalization(point)) {
        // The failure must show by itself, before the key is released below.
        EXPECT_TRUE(rig.waitUntil([&] { return model.state().isFailure(); }));
    }
    if (event == Event::error) {
        // Either the failure has ended the dictation or, at the prepare wait, it goes on to record
        // and needs the release below to finish.
        rig.waitUntil([&] { return !model.lifecycle().isBusy() || model.state() == FlowState::recording(); });
    }
    if (event == Event::late) {
        // The first dictation's start task or finalization ends now; none of it may show over the second.
        ASSERT_TRUE(rig.waitUntil([&] { return !model.hasEntriesFor(first); }));
        EXPECT_EQ(model.state(), FlowState::recording());
        rig.release(4.0);
    } else if (keyDown) {
        // After an event that ended the recording, this release must add no paste; where the
        // recording still runs, it finishes it.
        rig.release(1.0);
    }
    ASSERT_TRUE(rig.drain()) << "the controller did not come to rest";

    const Expected expected = expectedFor(point, event);
    const std::vector<FlowState>& states = rig.states();
    EXPECT_EQ(int(world.pasted.size()), expected.pasted);
    EXPECT_EQ(int(model.history().items.size()), expected.pasted) << "a history item for every paste";
    const std::string failure = ControllerRig::lastMessage(states, FlowState::Kind::failure);
    if (expected.failure.empty())
        EXPECT_EQ(failure, "");
    else if (expected.failure == kAny)
        EXPECT_NE(failure, "");
    else
        EXPECT_EQ(failure, expected.failure);
    EXPECT_EQ(ControllerRig::lastMessage(states, FlowState::Kind::success), expected.success);
    if (event == Event::late) {
        for (std::size_t i = secondStarted; i < states.size(); ++i)
            EXPECT_FALSE(states[i].isFailure()) << "a message of the first dictation over the second";
    }
}

// Several steps assign the state they expect (recording when the microphone runs and again when the
// recognizer is ready, processing when the key is released and again when finalization begins): the
// observers hear each change once.
TEST(AppModel, StateChangedFiresOncePerChange) {
    ControllerRig rig;
    rig.press(0);
    ASSERT_TRUE(rig.waitUntil([&] { return rig.model().state() == FlowState::recording(); }));
    rig.release(1.0);
    ASSERT_TRUE(rig.waitUntil([&] { return rig.model().state().isSuccess(); })) << rig.describe();
    const std::vector<FlowState> expected{FlowState::starting(), FlowState::recording(),
                                          FlowState::processing(), FlowState::success(kConfirmed)};
    EXPECT_EQ(rig.states(), expected);
    ASSERT_TRUE(rig.drain());
}

// Covers every pair up to the last value of each enum; a value added after paste or late would be
// left out.
std::vector<Case> allCases() {
    std::vector<Case> cases;
    for (int p = 0; p <= int(Point::paste); ++p)
        for (int e = 0; e <= int(Event::late); ++e)
            cases.push_back({Point(p), Event(e)});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Controller, AwaitPoints, ::testing::ValuesIn(allCases()), [](const auto& info) {
    // GoogleTest needs unique names of letters, digits and underscores; this gives names such as
    // PolishEscape.
    return std::string(name(info.param.point)) + name(info.param.event);
});

} // namespace
