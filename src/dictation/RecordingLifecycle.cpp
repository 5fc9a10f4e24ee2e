/*
 * Moves one recording at a time through idle, starting, recording and finalizing. Requests return
 * the command to carry out, or nothing when the phase does not allow them. Reports about a
 * recording name its generation and return false when it is not the current one, so late results
 * change nothing.
 */
#include "dictation/RecordingLifecycle.h"

namespace quillet {

std::optional<RecordingGeneration> RecordingPhase::generation() const {
    return std::visit(
        [](const auto& p) -> std::optional<RecordingGeneration> {
            if constexpr (std::is_same_v<std::decay_t<decltype(p)>, Idle>) {
                return std::nullopt;
            } else {
                return p.generation;
            }
        },
        value);
}

std::optional<RecordingCommand> RecordingLifecycle::requestStart(bool locked) {
    if (std::holds_alternative<RecordingPhase::Idle>(m_phase.value)) {
        // A fresh number per recording exposes stale reports: if 4 is cancelled while starting and
        // 5 begins, didStart(4) returns false.
        const RecordingGeneration g = ++m_nextGeneration;
        m_phase = RecordingPhase::starting(g, locked);
        return RecordingCommand::start(g, locked);
    }
    // A start while one runs creates nothing; a locked request only marks the current one locked.
    if (locked) {
        if (auto* s = std::get_if<RecordingPhase::Starting>(&m_phase.value)) {
            // didStart() carries this flag into the recording phase, so a lock requested during
            // the start is kept.
            s->locked = true;
        } else if (auto* r = std::get_if<RecordingPhase::Recording>(&m_phase.value)) {
            r->locked = true;
        }
    }
    return std::nullopt;
}

bool RecordingLifecycle::didStart(RecordingGeneration generation) {
    if (const auto* s = std::get_if<RecordingPhase::Starting>(&m_phase.value);
        s && s->generation == generation) {
        m_phase = RecordingPhase::recording(s->generation, s->locked);
        return true;
    }
    return false;
}

std::optional<RecordingCommand> RecordingLifecycle::requestFinish() {
    if (std::holds_alternative<RecordingPhase::Starting>(m_phase.value) ||
        std::holds_alternative<RecordingPhase::Recording>(m_phase.value)) {
        // Both phases carry a generation, so the optional has a value. Finishing while still
        // starting skips the recording phase, and a later didStart() returns false.
        const RecordingGeneration g = *m_phase.generation();
        m_phase = RecordingPhase::finalizing(g);
        return RecordingCommand::finish(g);
    }
    return std::nullopt;
}

std::optional<RecordingCommand> RecordingLifecycle::requestCancel() {
    const std::optional<RecordingGeneration> g = m_phase.generation();
    if (!g) {
        return std::nullopt;
    }
    // The generation was read first because idle has none. Finalizing can be cancelled too;
    // complete() then returns false.
    m_phase = RecordingPhase::idle();
    return RecordingCommand::cancel(*g);
}

bool RecordingLifecycle::complete(RecordingGeneration generation) {
    if (const auto* f = std::get_if<RecordingPhase::Finalizing>(&m_phase.value);
        f && f->generation == generation) {
        m_phase = RecordingPhase::idle();
        return true;
    }
    return false;
}

bool RecordingLifecycle::fail(RecordingGeneration generation) {
    // Matches any phase but idle, whose empty generation equals no number.
    if (m_phase.generation() == generation) {
        m_phase = RecordingPhase::idle();
        return true;
    }
    return false;
}

} // namespace quillet
