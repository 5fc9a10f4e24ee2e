#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "ControllerRig.h"

using namespace quillet;
using namespace quillet::test;
using namespace std::chrono_literals;

namespace {

// Moves virtual time on by `span` in one-second steps, letting each wait that fell due resume (and
// arm its next one) before the next step. False when a recording's limit stopped waiting on the clock.
bool runFor(ControllerRig& rig, std::chrono::seconds span) {
    for (std::chrono::seconds at{0}; at < span; at += 1s) {
        rig.clock().advance(1s);
        if (!rig.waitUntil([&] { return rig.clock().pending() > 0 || !rig.model().lifecycle().isBusy(); }))
            return false;
    }
    return true;
}

} // namespace

// A recording that reaches its maximum length ends as a release would: what was said goes in, the user
// is told why the recording stopped, and the next press starts a new recording.
TEST(AppModelMaximumLength, ARecordingEndsAtItsMaximumLengthAndItsTextGoesIn) {
    struct Case {
        const char* name;
        bool locked;
    } cases[] = {{"held key", false}, {"locked by a double press", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerRig rig;
        const FlowState recording = c.locked ? FlowState::locked() : FlowState::recording();
        ASSERT_TRUE(rig.drain()) << "nothing of the start-up waits on the clock any more";
        if (c.locked) {
            rig.press(0);
            rig.release(0.05);
            ASSERT_TRUE(rig.waitUntil([&] { return rig.model().lifecycle().nextGeneration() == 1; }));
            ASSERT_TRUE(rig.drain()) << "the quick press cancelled its recording";
            rig.press(0.2);
            ASSERT_TRUE(rig.waitUntil([&] { return rig.model().state() == recording; }));
            rig.release(0.3);
        } else {
            rig.press(0);
            ASSERT_TRUE(rig.waitUntil([&] { return rig.model().state() == recording; }));
        }

        ASSERT_EQ(rig.clock().pending(), 1u) << "the recording's length limit waits on the clock";
        ASSERT_TRUE(runFor(
            rig,
            std::chrono::duration_cast<std::chrono::seconds>(SpeechService::kMaximumRecordingLength) - 1s));
        EXPECT_EQ(rig.model().state(), recording) << "a second short of the limit it still records";
        EXPECT_TRUE(rig.world().pasted.empty());

        ASSERT_TRUE(runFor(rig, 1s));
        ASSERT_TRUE(rig.waitUntil([&] { return !rig.world().pasted.empty(); })) << rig.describe();
        ASSERT_TRUE(rig.drain()) << rig.describe();
        EXPECT_EQ(rig.world().pasted.size(), 1u);
        EXPECT_EQ(ControllerRig::lastMessage(rig.states(), FlowState::Kind::success),
                  "入力を確認しました・録音が最大の長さに達しました。");

        if (!c.locked) {
            rig.release(301);
            ASSERT_TRUE(rig.drain());
            EXPECT_EQ(rig.world().pasted.size(), 1u) << "the late release finishes nothing";
        }
        ASSERT_TRUE(rig.dictate(400)) << "the next press starts a new recording: " << rig.describe();
        ASSERT_EQ(rig.world().pasted.size(), 2u);
        EXPECT_EQ(rig.world().pasted[0], rig.world().pasted[1])
            << "the capped recording's text went in whole";
        EXPECT_EQ(ControllerRig::lastMessage(rig.states(), FlowState::Kind::success), "入力を確認しました")
            << "a recording that ends sooner says nothing of the limit";
    }
}
