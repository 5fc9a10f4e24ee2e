#pragma once

#include <mutex>
#include <optional>

#include <QFuture>
#include <QPromise>

#include "refinement/PolishingOutcome.h"

namespace quillet {

// The one-shot meeting point of one polishing call: the model call and the timer both resolve it, and
// exactly the first resolution reaches the suspended caller; later ones are ignored. Thread-safe.
class OutcomeGate {
public:
    OutcomeGate() = default;
    ~OutcomeGate();

    OutcomeGate(const OutcomeGate&) = delete;
    OutcomeGate& operator=(const OutcomeGate&) = delete;

    // Stores the caller's continuation and returns the future the caller awaits. Called once, before
    // anything can resolve the gate.
    QFuture<PolishingOutcome> suspendCaller();

    // Delivers `outcome` to the caller unless an outcome was delivered before. The caller is resumed
    // after the lock is released, never under it.
    void resolve(PolishingOutcome outcome);

private:
    std::mutex m_lock;
    std::optional<QPromise<PolishingOutcome>> m_continuation; // guarded by m_lock
    bool m_finished = false;                                  // guarded by m_lock
};

} // namespace quillet
