#pragma once

#include <variant>
#include <vector>

namespace quillet {

// What the dictation controller must do in answer to a hotkey gesture.
enum class HotkeyAction {
    startRecording,
    finishRecording,
    cancelRecording,
    startLockedRecording,
    finishLockedRecording,
};

// Turns presses and releases of the hotkey, reports of other keys and Escape into actions. A plain
// value without clock or I/O: every call carries the event's time (seconds on one monotonic clock) and
// returns the actions to carry out (never more than one). Main thread only, one event at a time.
class HotkeyStateMachine {
public:
    struct Idle {
        bool operator==(const Idle&) const = default;
    };
    struct Pressed {
        double startedAt;
        bool operator==(const Pressed&) const = default;
    };
    struct WaitingSecond {
        double releasedAt;
        bool operator==(const WaitingSecond&) const = default;
    };
    struct Locked {
        bool operator==(const Locked&) const = default;
    };
    struct SuppressUntilRelease {
        bool operator==(const SuppressUntilRelease&) const = default;
    };
    using State = std::variant<Pressed, WaitingSecond, Idle, Locked, SuppressUntilRelease>;

    double minimumHoldDuration = 0.15;
    double doublePressInterval = 0.35;

    std::vector<HotkeyAction> keyChanged(bool isPressed, bool otherKeyIsDown, double at);
    std::vector<HotkeyAction> anotherKeyPressed();
    std::vector<HotkeyAction> escapePressed();
    void reset() { m_state = Idle{}; }

    const State& state() const { return m_state; }

private:
    State m_state = Idle{};
};

} // namespace quillet
