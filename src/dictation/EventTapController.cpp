/*
 * Carries keyboard events from the tap to the state machine, and the machine's answers to whoever
 * is connected. The tap callback copies the event's values and queues handle(), which sorts them
 * into tap switched off, Escape, other keys and modifier changes. Only a modifier change can press
 * or release the hotkey; other keys go to trackOther(). The key tracking is kept up even with no
 * listener, whereas m_machine is fed only while hasListener() is true.
 */
#include "dictation/EventTapController.h"

#include <QMetaMethod>
#include <QMetaObject>

namespace quillet {

using platform::KeyboardTapEvent;

EventTapController::EventTapController(TapFactory makeTap, QObject* parent)
    : QObject(parent)
    , m_makeTap(std::move(makeTap)) {}

// The tap goes with the controller; its callback can no longer reach us afterwards.
EventTapController::~EventTapController() = default;

void EventTapController::start() {
    stop();
    std::unique_ptr<platform::KeyboardEventTap> tap = m_makeTap ? m_makeTap() : nullptr;
    if (!tap) {
        return;
    }
    if (!tap->create([this](const KeyboardTapEvent& event) { wordloomEventTapCallback(event, this); })) {
        return;
    }
    // Stored only once create() has succeeded, so isInstalled() stays false when the factory is
    // empty, returns null or create() refuses.
    m_tap = std::move(tap);
    m_tap->setEnabled(true);
}

void EventTapController::stop() {
    if (m_tap) {
        m_tap->setEnabled(false);
        m_tap->invalidate();
        m_tap.reset();
    }
    clearKeyTracking();
}

void EventTapController::clearKeyTracking() {
    m_machine.reset();
    m_hotkeyPressed = false;
    m_lastFlags = 0;
    m_otherKeys.clear();
}

void EventTapController::wordloomEventTapCallback(const KeyboardTapEvent& event, void* userInfo) {
    if (!userInfo) {
        return;
    }
    auto* controller = static_cast<EventTapController*>(userInfo);
    const uint32_t type = event.type;
    const uint16_t keyCode = event.keyCode;
    const uint64_t flags = event.flags;
    const uint64_t timestamp = event.timestamp;
    // Queued with the controller as context: dropped if the controller is gone by then.
    QMetaObject::invokeMethod(
        controller,
        [controller, type, keyCode, flags, timestamp] {
            controller->handle(type, keyCode, flags, timestamp);
        },
        Qt::QueuedConnection);
}

bool EventTapController::hasListener() const {
    return !m_keyCheck && isSignalConnected(QMetaMethod::fromSignal(&EventTapController::actionsDelivered));
}

void EventTapController::setKeyCheck(bool checking) {
    if (checking == m_keyCheck) {
        return;
    }
    m_keyCheck = checking;
    // A gesture half made before the check (or during it) must not finish as a dictation afterwards.
    m_machine.reset();
}

void EventTapController::deliver(const std::vector<HotkeyAction>& actions) {
    emit actionsDelivered(actions);
}

void EventTapController::handle(uint32_t type, uint16_t keyCode, uint64_t flags, uint64_t timestamp) {
    if (type == KeyboardTapEvent::tapDisabledByTimeout || type == KeyboardTapEvent::tapDisabledByUserInput) {
        // Key changes may have gone unseen while the tap was off, so held keys and the gesture are
        // forgotten before listening resumes.
        clearKeyTracking();
        if (m_tap) {
            m_tap->setEnabled(true);
        }
        return;
    }
    // Escape returns before trackOther(), so it never counts as a held key; unlike other keys, it
    // also cancels a locked recording.
    if (type == KeyboardTapEvent::keyDown && keyCode == KeyboardTapEvent::keyCodeEscape) {
        if (hasListener()) {
            deliver(m_machine.escapePressed());
        }
        return;
    }
    if (type != KeyboardTapEvent::flagsChanged) {
        trackOther(type, keyCode);
        return;
    }

    const uint64_t mask = hotkey.flagMask();
    const uint64_t previous = m_lastFlags;
    m_lastFlags = flags;
    const bool down = (flags & mask) != 0;
    if (!m_hotkeyPressed) {
        if (!down) {
            return; // another modifier changed while the hotkey is up
        }
    } else {
        // The XOR leaves the bits that changed: a second modifier added during a hold leaves only
        // its own bit, which ~mask keeps, and a machine in Pressed cancels.
        if (((previous ^ flags) & ~mask & HotkeyChoice::allFlagMask) != 0 && hasListener()) {
            deliver(m_machine.anotherKeyPressed());
        }
        if (down) {
            return;
        }
    }
    m_hotkeyPressed = down;
    emit hotkeyPressedChanged(down);
    if (!hasListener()) {
        return;
    }
    // Modifiers arrive as flagsChanged and never enter m_otherKeys, so the flags are tested for
    // them as well.
    const bool otherKeyDown = !m_otherKeys.empty() || (flags & hotkey.otherHotkeyFlagMask()) != 0;
    // Nanoseconds to seconds: 2,000,000,000 and 2,200,000,000 become 2.0 and 2.2, a hold of 0.2
    // that passes the default minimum of 0.15.
    const double seconds = static_cast<double>(timestamp) / 1e9;
    deliver(m_machine.keyChanged(down, otherKeyDown, seconds));
}

void EventTapController::trackOther(uint32_t type, uint16_t keyCode) {
    // Nothing is remembered here: such an event can cancel a running hold but does not suppress a
    // later press.
    if (type == KeyboardTapEvent::systemDefined) {
        if (m_hotkeyPressed && hasListener()) {
            deliver(m_machine.anotherKeyPressed());
        }
        return;
    }
    if (type == KeyboardTapEvent::keyUp) {
        m_otherKeys.erase(keyCode);
        return;
    }
    if (type == KeyboardTapEvent::keyDown) {
        m_otherKeys.insert(keyCode);
        if (m_hotkeyPressed && hasListener()) {
            deliver(m_machine.anotherKeyPressed());
        }
    }
}

} // namespace quillet
