#include "refinement/OutcomeGate.h"

namespace quillet {

OutcomeGate::~OutcomeGate() {
    // Only reached with a caller still waiting when the tasks that hold the gate were torn down without
    // running (the process is exiting). A promise dropped unfinished would leave the caller awaiting a
    // future without a result; give it the outcome of a call that got no answer instead.
    resolve(PolishingOutcome::timedOut());
}

QFuture<PolishingOutcome> OutcomeGate::suspendCaller() {
    std::lock_guard guard(m_lock);
    m_continuation.emplace();
    m_continuation->start();
    return m_continuation->future();
}

void OutcomeGate::resolve(PolishingOutcome outcome) {
    std::optional<QPromise<PolishingOutcome>> continuation;
    {
        std::lock_guard guard(m_lock);
        if (m_finished) {
            return;
        }
        m_finished = true;
        continuation.swap(m_continuation);
    }
    if (continuation) {
        continuation->addResult(std::move(outcome));
        continuation->finish();
    }
}

} // namespace quillet
