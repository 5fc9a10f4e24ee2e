#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include <QObject>

#include "dictation/HotkeyStateMachine.h"
#include "model/HotkeyChoice.h"
#include "platform/KeyboardEventTap.h"

namespace quillet {

// Watches the whole session's keyboard through a listen-only tap, works out whether the hotkey went
// down or up and whether anything else is pressed, feeds the hotkey state machine and emits its actions
// as `actionsDelivered`. Nothing is grabbed or swallowed. Main thread only: the tap's callback merely queues
// a main-thread call of handle() with the event's three values, so the tap never waits for a decision.
class EventTapController final : public QObject {
    Q_OBJECT
public:
    using TapFactory = std::function<std::unique_ptr<platform::KeyboardEventTap>()>;

    explicit EventTapController(TapFactory makeTap, QObject* parent = nullptr);
    ~EventTapController() override;

    // (Re)installs the tap; a tap that cannot be created is silently absent.
    void start();
    // Removes the tap and clears the key tracking.
    void stop();
    // Forgets held keys and gesture state without touching the tap (system sleep, hotkey change).
    void clearKeyTracking();

    void handle(uint32_t type, uint16_t keyCode, uint64_t flags, uint64_t timestamp);
    void trackOther(uint32_t type, uint16_t keyCode);

    // The tap's callback: reads the event and queues handle() on the main thread. `userInfo` is the
    // controller, not owned.
    static void wordloomEventTapCallback(const platform::KeyboardTapEvent& event, void* userInfo);

    bool isInstalled() const { return m_tap != nullptr; }
    // Whether right Alt is AltGr in the current layout (false without a tap).
    bool rightOptionIsLevel3Shift() const { return m_tap && m_tap->rightOptionIsLevel3Shift(); }
    // While a key check runs (the first-run window asks the user to press the key), the hotkey is
    // reported through hotkeyPressedChanged only: nothing is delivered, so no dictation starts.
    void setKeyCheck(bool checking);
    bool keyCheck() const { return m_keyCheck; }
    const HotkeyStateMachine& machine() const { return m_machine; }

    HotkeyChoice hotkey = HotkeyChoice::function; // copied from the settings before each start()

signals:
    // Every delivery, also an empty one (Escape while nothing happens). The machine is fed only while
    // someone listens, so that gestures made before the controller connects start nothing later.
    void actionsDelivered(const std::vector<quillet::HotkeyAction>& actions);
    // The hotkey went down or up, as the tap saw it, whether or not anyone acts on it (the first-run
    // window's key check listens).
    void hotkeyPressedChanged(bool pressed);

private:
    bool hasListener() const;
    void deliver(const std::vector<HotkeyAction>& actions);

    TapFactory m_makeTap;
    std::unique_ptr<platform::KeyboardEventTap> m_tap;
    HotkeyStateMachine m_machine;
    bool m_hotkeyPressed = false;
    bool m_keyCheck = false;
    uint64_t m_lastFlags = 0;
    std::set<uint16_t> m_otherKeys;
};

} // namespace quillet
