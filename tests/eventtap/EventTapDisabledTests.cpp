#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "dictation/EventTapController.h"
#include "support/TestSupport.h"

using namespace quillet;
using platform::KeyboardTapEvent;
using Actions = std::vector<HotkeyAction>;

namespace {

// Stands in for the platform tap where the real one cannot be made to misbehave on purpose: a tap
// that fails to install, and the system disabling the tap.
class FakeTap final : public platform::KeyboardEventTap {
public:
    struct Record {
        bool createSucceeds = true;
        Callback callback;
        std::vector<bool> enabledCalls;
        bool invalidated = false;
    };
    explicit FakeTap(std::shared_ptr<Record> record)
        : m_record(std::move(record)) {}
    bool create(Callback callback) override {
        if (m_record->createSucceeds)
            m_record->callback = std::move(callback);
        return m_record->createSucceeds;
    }
    void setEnabled(bool enabled) override { m_record->enabledCalls.push_back(enabled); }
    void invalidate() override { m_record->invalidated = true; }

private:
    std::shared_ptr<FakeTap::Record> m_record;
};

struct Harness {
    std::shared_ptr<FakeTap::Record> record = std::make_shared<FakeTap::Record>();
    EventTapController controller{[r = record] { return std::make_unique<FakeTap>(r); }};
    Actions delivered;

    Harness() {
        controller.hotkey = HotkeyChoice::rightOption;
        QObject::connect(&controller, &EventTapController::actionsDelivered,
                         [this](const Actions& a) { delivered.insert(delivered.end(), a.begin(), a.end()); });
    }
    void send(uint32_t type, uint64_t flags, double seconds, uint16_t keyCode = 0) {
        record->callback(KeyboardTapEvent{type, keyCode, flags, static_cast<uint64_t>(seconds * 1e9)});
    }
};

TEST(EventTapController, CallbackOnlyQueuesTheDecisionForTheMainLoop) {
    Harness h;
    h.controller.start();
    ASSERT_TRUE(h.controller.isInstalled());
    h.send(KeyboardTapEvent::flagsChanged, 0x40, 1.0);
    EXPECT_TRUE(h.delivered.empty()) << "handled inside the callback";
    test::spinFor(std::chrono::milliseconds(10));
    EXPECT_EQ(h.delivered, Actions{HotkeyAction::startRecording});
}

TEST(EventTapController, TapDisabledClearsTrackingAndReenablesWithoutEndingTheRecording) {
    Harness h;
    h.controller.start();
    h.send(KeyboardTapEvent::flagsChanged, 0x40, 1.0);
    h.send(KeyboardTapEvent::keyDown, 0x40, 1.1, 0); // held "a" when the tap went off
    h.send(KeyboardTapEvent::tapDisabledByTimeout, 0, 1.2);
    test::spinFor(std::chrono::milliseconds(10));
    EXPECT_EQ(h.record->enabledCalls, (std::vector<bool>{true, true}));
    EXPECT_EQ(h.delivered, (Actions{HotkeyAction::startRecording, HotkeyAction::cancelRecording}));

    // The release of a hotkey the tracking no longer counts as held is ignored...
    h.delivered.clear();
    h.send(KeyboardTapEvent::flagsChanged, 0, 2.0);
    // ...and the missed key-up of "a" does not linger: the next hold is a hold, not a chord.
    h.send(KeyboardTapEvent::flagsChanged, 0x40, 3.0);
    h.send(KeyboardTapEvent::flagsChanged, 0, 3.5);
    test::spinFor(std::chrono::milliseconds(10));
    EXPECT_EQ(h.delivered, (Actions{HotkeyAction::startRecording, HotkeyAction::finishRecording}));
}

TEST(EventTapController, FailedInstallIsSilentAndRestartReplacesTheTap) {
    Harness h;
    h.record->createSucceeds = false;
    h.controller.start();
    EXPECT_FALSE(h.controller.isInstalled());

    h.record->createSucceeds = true;
    h.controller.start();
    ASSERT_TRUE(h.controller.isInstalled());
    h.controller.start(); // again: the earlier tap is removed first
    EXPECT_TRUE(h.record->invalidated);
    EXPECT_TRUE(h.controller.isInstalled());
}

TEST(EventTapController, AnotherModifierReleasedWithTheHotkeyCancelsThenReleases) {
    Harness h;
    h.controller.start();
    h.send(KeyboardTapEvent::flagsChanged, 0x40, 1.0);
    h.send(KeyboardTapEvent::flagsChanged, 0x40 | 0x2, 1.05);
    h.send(KeyboardTapEvent::flagsChanged, 0, 1.5); // both go up in one change
    test::spinFor(std::chrono::milliseconds(10));
    // start; Shift down: cancel; both up: the other-key change first (no action now), then the release.
    EXPECT_EQ(h.delivered, (Actions{HotkeyAction::startRecording, HotkeyAction::cancelRecording}));
    EXPECT_TRUE(std::holds_alternative<HotkeyStateMachine::Idle>(h.controller.machine().state()));
}

} // namespace
