/*
 * Coordinates one analysis with the threads that wait for it or cancel it. The phase, the cancel
 * flag and the input share one mutex, while the results are finished outside it. A run is single
 * use: once ended or cancelled, begin() refuses it.
 */
#include "platform/linux/speech/AnalysisRun.h"

namespace quillet::platform {

bool AnalysisRun::begin(std::shared_ptr<AnalyzerInputStream> input) {
    {
        std::lock_guard guard(m_mutex);
        if (m_phase == Phase::idle && !m_cancelled) {
            m_phase = Phase::running;
            m_input = std::move(input);
            return true;
        }
    }
    m_results->finish();
    return false;
}

bool AnalysisRun::isCancelled() {
    std::lock_guard guard(m_mutex);
    return m_cancelled;
}

void AnalysisRun::end(std::exception_ptr error) {
    // Finished before the phase changes, so a waiter that wakes finds the results complete.
    m_results->finish(error);
    {
        std::lock_guard guard(m_mutex);
        m_phase = Phase::ended;
        m_input.reset();
    }
    m_changed.notify_all();
}

void AnalysisRun::waitUntilEnded() {
    std::unique_lock guard(m_mutex);
    m_changed.wait(guard, [&] { return m_phase != Phase::running; });
}

void AnalysisRun::cancelAndWait() {
    std::shared_ptr<AnalyzerInputStream> input;
    {
        std::lock_guard guard(m_mutex);
        // Set under the lock begin() takes: either begin() sees the flag and refuses, or its input
        // is seen here and cancelled.
        m_cancelled = true;
        input = m_input;
    }
    // Outside the lock: cancelling the input wakes the analysis, which then takes the lock to end.
    if (input)
        input->cancel();
    m_results->finish();
    waitUntilEnded();
}

} // namespace quillet::platform
