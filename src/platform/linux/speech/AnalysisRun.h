#pragma once

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#include "platform/SpeechAnalyzer.h"

namespace quillet::platform {

// The life of one analysis, shared by the recognizer backends: idle → running → ended, plus a cancel
// that may come from any thread at any point. The analysis itself runs on the caller of begin().
class AnalysisRun {
public:
    const std::shared_ptr<TranscriptionResultStream>& results() const { return m_results; }

    // Claims the run for `input`. False when it ran already or was cancelled first; the results are
    // then finished and the caller must not analyze.
    bool begin(std::shared_ptr<AnalyzerInputStream> input);
    bool isCancelled();
    // Finishes the results (with `error`, if any) and wakes every waiter.
    void end(std::exception_ptr error);

    // Blocks until a running analysis has ended; returns at once when none runs.
    void waitUntilEnded();
    // Cancels the input, finishes the results now and waits for the analysis to stop.
    void cancelAndWait();

private:
    enum class Phase { idle, running, ended };

    std::shared_ptr<TranscriptionResultStream> m_results = std::make_shared<TranscriptionResultStream>();
    std::mutex m_mutex;
    std::condition_variable m_changed;
    Phase m_phase = Phase::idle;
    bool m_cancelled = false;
    std::shared_ptr<AnalyzerInputStream> m_input;
};

} // namespace quillet::platform
