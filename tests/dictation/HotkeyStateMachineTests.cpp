/*
 * Feeds timed key events to the hotkey state machine and checks the actions it returns and the
 * state it ends in. One table covers single transitions: a prefix of events brings a fresh machine
 * into the starting state, then one more event is fed and compared. A second table plays whole
 * gestures and joins their actions in order. Times are plain numbers carried by the events, so
 * nothing here waits on a clock. The last tests cover the reset and the adjustable durations.
 */
#include <gtest/gtest.h>

#include "dictation/HotkeyStateMachine.h"

namespace {

using quillet::HotkeyAction;
using Machine = quillet::HotkeyStateMachine;
using Actions = std::vector<HotkeyAction>;

// The time and the other-key flag count only for down and up; feed does not pass them on for the
// other two kinds.
struct Event {
    enum Kind { down, up, other, escape } kind;
    double at = 0;
    bool otherKeyIsDown = false;
};

// Turns an event into the matching call on the machine and returns the actions of that call alone.
Actions feed(Machine& m, const Event& e) {
    switch (e.kind) {
    case Event::down:
        return m.keyChanged(true, e.otherKeyIsDown, e.at);
    case Event::up:
        return m.keyChanged(false, e.otherKeyIsDown, e.at);
    case Event::other:
        return m.anotherKeyPressed();
    case Event::escape:
        return m.escapePressed();
    }
    // Reached only by a kind outside the enumerators; it gives the function a result on every
    // path.
    return {};
}

// With other set to true, another key is already held when the hotkey goes down, which makes the
// press a chord.
Event down(double at, bool other = false) {
    return {Event::down, at, other};
}
Event up(double at, bool other = false) {
    return {Event::up, at, other};
}
Event otherKey() {
    return {Event::other};
}
Event escape() {
    return {Event::escape};
}

// Prefixes that bring a fresh machine into each state.
const std::vector<Event> toIdle{};
// The hotkey is still held at the end of this prefix, so an up event at 10.5 counts as a hold of
// 0.5.
const std::vector<Event> toPressed{down(10.0)};
// Held for 0.1, less than the minimum of 0.15, so the release cancels the recording and the
// machine waits for a second press.
const std::vector<Event> toWaiting{down(10.0), up(10.1)};            // tap released at 10.1
// The second press comes 0.2 after the release, inside the interval of 0.35. Its own release is
// not part of the prefix.
const std::vector<Event> toLocked{down(10.0), up(10.1), down(10.3)}; // second press within the interval
// A chord starts no recording; the machine ignores the hotkey until it is released.
const std::vector<Event> toSuppressed{down(10.0, true)};

// The actions and the state are those after the last event only; what the prefix returned is not
// part of the row.
struct Row {
    const char* name;
    std::vector<Event> prefix;
    Event event;
    Actions actions;
    Machine::State state;
};

// Test names in CTest show the row's name instead of its bytes.
void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

class HotkeyTransitions : public ::testing::TestWithParam<Row> {};

TEST_P(HotkeyTransitions, FollowsTheTable) {
    const Row& row = GetParam();
    Machine m;
    for (const Event& e : row.prefix) {
        // The prefix's actions are dropped here; the gesture table checks the actions of each
        // step.
        feed(m, e);
    }
    // This call moves the machine, so it must run before the state is read below.
    EXPECT_EQ(feed(m, row.event), row.actions);
    EXPECT_EQ(m.state(), row.state);
}

using S = Machine;
// The rows copy the prefixes while static objects are being initialized, so the prefixes must stay
// defined above this table. States compare with their times: a repeated down at 10.05 must leave
// Pressed at 10.0, so key repeat cannot shorten the measured hold. Both limits are inclusive: a
// hold of 0.15 finishes while 0.149 cancels, and a second press 0.35 after the release locks while
// 0.351 starts afresh. A chord suppresses at either distance from the release.
const Row kRows[] = {
    // Hotkey down.
    {"idle_down_alone_starts", toIdle, down(1.0), {HotkeyAction::startRecording}, S::Pressed{1.0}},
    {"idle_down_chord_suppresses", toIdle, down(1.0, true), {}, S::SuppressUntilRelease{}},
    {"waiting_down_chord_suppresses", toWaiting, down(10.2, true), {}, S::SuppressUntilRelease{}},
    {"waiting_down_late_chord_suppresses", toWaiting, down(20.0, true), {}, S::SuppressUntilRelease{}},
    {"waiting_down_within_interval_locks",
     toWaiting,
     down(10.3),
     {HotkeyAction::startLockedRecording},
     S::Locked{}},
    // Times that start from 0 make the differences exactly the thresholds in binary floating point.
    {"waiting_down_exactly_at_interval_locks",
     {down(-0.1), up(0.0)},
     down(0.35),
     {HotkeyAction::startLockedRecording},
     S::Locked{}},
    {"waiting_down_after_interval_starts_fresh",
     {down(-0.1), up(0.0)},
     down(0.351),
     {HotkeyAction::startRecording},
     S::Pressed{0.351}},
    {"locked_down_finishes",
     toLocked,
     down(11.0),
     {HotkeyAction::finishLockedRecording},
     S::SuppressUntilRelease{}},
    {"locked_down_with_other_key_still_finishes",
     toLocked,
     down(11.0, true),
     {HotkeyAction::finishLockedRecording},
     S::SuppressUntilRelease{}},
    {"pressed_repeated_down_ignored", toPressed, down(10.05), {}, S::Pressed{10.0}},
    {"suppressed_down_ignored", toSuppressed, down(10.5), {}, S::SuppressUntilRelease{}},
    // Hotkey up.
    {"pressed_up_after_hold_finishes", toPressed, up(10.5), {HotkeyAction::finishRecording}, S::Idle{}},
    {"pressed_up_exactly_at_minimum_finishes",
     {down(0.0)},
     up(0.15),
     {HotkeyAction::finishRecording},
     S::Idle{}},
    {"pressed_up_before_minimum_cancels",
     {down(0.0)},
     up(0.149),
     {HotkeyAction::cancelRecording},
     S::WaitingSecond{0.149}},
    {"suppressed_up_returns_to_idle", toSuppressed, up(10.5), {}, S::Idle{}},
    {"idle_up_ignored", toIdle, up(1.0), {}, S::Idle{}},
    {"waiting_up_ignored", toWaiting, up(10.2), {}, S::WaitingSecond{10.1}},
    {"locked_up_keeps_locked", toLocked, up(10.4), {}, S::Locked{}},
    // Another key.
    {"pressed_other_key_cancels",
     toPressed,
     otherKey(),
     {HotkeyAction::cancelRecording},
     S::SuppressUntilRelease{}},
    {"idle_other_key_ignored", toIdle, otherKey(), {}, S::Idle{}},
    {"waiting_other_key_ignored", toWaiting, otherKey(), {}, S::WaitingSecond{10.1}},
    {"locked_other_key_ignored", toLocked, otherKey(), {}, S::Locked{}},
    {"suppressed_other_key_ignored", toSuppressed, otherKey(), {}, S::SuppressUntilRelease{}},
    // Escape.
    {"pressed_escape_cancels",
     toPressed,
     escape(),
     {HotkeyAction::cancelRecording},
     S::SuppressUntilRelease{}},
    {"waiting_escape_cancels",
     toWaiting,
     escape(),
     {HotkeyAction::cancelRecording},
     S::SuppressUntilRelease{}},
    {"locked_escape_cancels", toLocked, escape(), {HotkeyAction::cancelRecording}, S::SuppressUntilRelease{}},
    {"idle_escape_ignored", toIdle, escape(), {}, S::Idle{}},
    {"suppressed_escape_ignored", toSuppressed, escape(), {}, S::SuppressUntilRelease{}},
};

// The row's name becomes part of the test's name, so names must be unique in the table and consist
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, HotkeyTransitions, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

// Whole gestures, with every action the machine hands out along the way.
struct Gesture {
    const char* name;
    std::vector<Event> events;
    // The actions of all events joined together; an event that yields nothing leaves no trace
    // here.
    Actions actions;
    Machine::State finalState;
};

// Test names in CTest show the row's name instead of its bytes.
void PrintTo(const Gesture& row, std::ostream* out) {
    *out << row.name;
}

class HotkeyGestures : public ::testing::TestWithParam<Gesture> {};

// Keeps one machine through the whole gesture, so each event meets the state the earlier ones
// left.
TEST_P(HotkeyGestures, YieldTheirActionsInOrder) {
    const Gesture& g = GetParam();
    Machine m;
    Actions all;
    for (const Event& e : g.events) {
        const Actions a = feed(m, e);
        EXPECT_LE(a.size(), 1u) << "an event never yields more than one action";
        all.insert(all.end(), a.begin(), a.end());
    }
    EXPECT_EQ(all, g.actions);
    EXPECT_EQ(m.state(), g.finalState);
}

const Gesture kGestures[] = {
    {"hold", {down(1.0), up(2.0)}, {HotkeyAction::startRecording, HotkeyAction::finishRecording}, S::Idle{}},
    {"double_press_locks_until_next_press",
     {down(1.0), up(1.05), down(1.2), up(1.3), otherKey(), down(5.0), up(5.1)},
     {HotkeyAction::startRecording, HotkeyAction::cancelRecording, HotkeyAction::startLockedRecording,
      HotkeyAction::finishLockedRecording},
     S::Idle{}},
    {"chord_press_then_clean_press_starts",
     {down(1.0, true), up(1.5), down(2.0), up(3.0)},
     {HotkeyAction::startRecording, HotkeyAction::finishRecording},
     S::Idle{}},
    {"other_key_during_hold_cancels_and_release_is_silent",
     {down(1.0), otherKey(), up(2.0)},
     {HotkeyAction::startRecording, HotkeyAction::cancelRecording},
     S::Idle{}},
    // Escape while waiting leaves suppressUntilRelease with the key up: the next press does nothing
    // and only its release returns to idle.
    {"escape_while_waiting_swallows_next_press",
     {down(1.0), up(1.05), escape(), down(1.2), up(1.3), down(3.0)},
     {HotkeyAction::startRecording, HotkeyAction::cancelRecording, HotkeyAction::cancelRecording,
      HotkeyAction::startRecording},
     S::Pressed{3.0}},
    {"escape_in_locked_swallows_next_press",
     {down(1.0), up(1.05), down(1.2), up(1.3), escape(), down(4.0), up(4.5)},
     {HotkeyAction::startRecording, HotkeyAction::cancelRecording, HotkeyAction::startLockedRecording,
      HotkeyAction::cancelRecording},
     S::Idle{}},
    {"waiting_lasts_until_next_press_without_timer",
     {down(1.0), up(1.05), down(100.0)},
     {HotkeyAction::startRecording, HotkeyAction::cancelRecording, HotkeyAction::startRecording},
     S::Pressed{100.0}},
};

INSTANTIATE_TEST_SUITE_P(Sequences, HotkeyGestures, ::testing::ValuesIn(kGestures),
                         [](const auto& info) { return std::string(info.param.name); });

// The idle prefix is left out because a fresh machine is idle already.
TEST(HotkeyStateMachine, ResetReturnsToIdleFromEveryState) {
    for (const auto& prefix : {toPressed, toWaiting, toLocked, toSuppressed}) {
        Machine m;
        for (const Event& e : prefix) {
            feed(m, e);
        }
        m.reset();
        EXPECT_EQ(m.state(), Machine::State(S::Idle{}));
        // After toPressed and toSuppressed no release was ever seen, yet this press starts a
        // recording: the reset also forgets that the key was held.
        EXPECT_EQ(m.keyChanged(true, false, 50.0), Actions{HotkeyAction::startRecording});
    }
}

TEST(HotkeyStateMachine, DurationsAreTheFieldsInForce) {
    Machine m;
    EXPECT_EQ(m.minimumHoldDuration, 0.15);
    EXPECT_EQ(m.doublePressInterval, 0.35);
    // A hold of 0.5 would finish under the default of 0.15; with the minimum raised to 1.0 it
    // cancels, so the machine reads the field at the time of the event.
    m.minimumHoldDuration = 1.0;
    m.keyChanged(true, false, 0.0);
    EXPECT_EQ(m.keyChanged(false, false, 0.5), Actions{HotkeyAction::cancelRecording});
}

} // namespace
