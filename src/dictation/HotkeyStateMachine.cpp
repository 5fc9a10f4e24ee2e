#include "dictation/HotkeyStateMachine.h"

namespace quillet {

std::vector<HotkeyAction> HotkeyStateMachine::keyChanged(bool isPressed, bool otherKeyIsDown, double at) {
    if (isPressed) {
        if (std::holds_alternative<Idle>(m_state)) {
            if (otherKeyIsDown) {
                m_state = SuppressUntilRelease{};
                return {};
            }
            m_state = Pressed{at};
            return {HotkeyAction::startRecording};
        }
        if (const auto* waiting = std::get_if<WaitingSecond>(&m_state)) {
            if (otherKeyIsDown) {
                m_state = SuppressUntilRelease{};
                return {};
            }
            // Inclusive: a second press exactly at the interval still locks.
            if (at - waiting->releasedAt <= doublePressInterval) {
                m_state = Locked{};
                return {HotkeyAction::startLockedRecording};
            }
            m_state = Pressed{at};
            return {HotkeyAction::startRecording};
        }
        if (std::holds_alternative<Locked>(m_state)) {
            // The press that ends a locked recording counts whatever else is held.
            m_state = SuppressUntilRelease{};
            return {HotkeyAction::finishLockedRecording};
        }
        return {}; // pressed, suppressUntilRelease: a repeated press report changes nothing
    }

    if (const auto* pressed = std::get_if<Pressed>(&m_state)) {
        // Inclusive: a hold of exactly the minimum is a hold, not a tap.
        if (at - pressed->startedAt >= minimumHoldDuration) {
            m_state = Idle{};
            return {HotkeyAction::finishRecording};
        }
        m_state = WaitingSecond{at};
        return {HotkeyAction::cancelRecording};
    }
    if (std::holds_alternative<SuppressUntilRelease>(m_state)) {
        m_state = Idle{};
    }
    return {};
}

std::vector<HotkeyAction> HotkeyStateMachine::anotherKeyPressed() {
    if (std::holds_alternative<Pressed>(m_state)) {
        m_state = SuppressUntilRelease{};
        return {HotkeyAction::cancelRecording};
    }
    return {};
}

std::vector<HotkeyAction> HotkeyStateMachine::escapePressed() {
    if (std::holds_alternative<Pressed>(m_state) || std::holds_alternative<WaitingSecond>(m_state) ||
        std::holds_alternative<Locked>(m_state)) {
        m_state = SuppressUntilRelease{};
        return {HotkeyAction::cancelRecording};
    }
    return {};
}

} // namespace quillet
