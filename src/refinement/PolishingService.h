#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "common/Async.h"
#include "model/RecognitionLanguage.h"
#include "platform/LanguageModel.h"
#include "refinement/PolishingOutcome.h"

namespace quillet {

class PolishingBackground;

// Every use of the language model: warming it up, preparing a session for a recording while the user
// still speaks, and the polishing call itself, raced against a time limit. The controller keeps one
// for the life of the process.
//
// Threads: the methods may be called from any thread with an event loop (the main thread in the
// application); `prepared` is read and written only on the service's own serial executor. A polishing
// call holds that executor only while it takes the prepared session; its model request and its timer
// run on a background thread of the service and meet in an OutcomeGate. Destroying the service ends
// the calls still in flight: each ends with its answer if it had one, otherwise with timedOut.
class PolishingService {
public:
    // The instructions a warm-up evaluates for a language: the base instructions of the prompt builder.
    using BaseInstructions = std::function<std::string(RecognitionLanguage)>;

    // The time limit of a polishing call is never shorter than this.
    static constexpr double minimumTimeoutSeconds = 0.25;

    PolishingService(std::shared_ptr<platform::LanguageModel> model, BaseInstructions baseInstructions);
    // Warm-ups evaluate the prompt builder's base instructions of the language.
    explicit PolishingService(std::shared_ptr<platform::LanguageModel> model);
    ~PolishingService();

    PolishingService(const PolishingService&) = delete;
    PolishingService& operator=(const PolishingService&) = delete;

    // Gets the model and the base instructions of `language` ready so that the first dictation does
    // not pay for loading the model. Nothing is stored.
    QCoro::Task<> prewarm(RecognitionLanguage language);

    // Makes and warms up a session with `instructions` for the recording `generation`, replacing any
    // session prepared before.
    QCoro::Task<> prepare(std::string instructions, std::uint64_t generation);

    // Drops the prepared session if it was prepared for `generation`.
    QCoro::Task<> discardPrepared(std::uint64_t generation);

    // The prepared session, when it was prepared for `generation`, and only when it was made with
    // `instructions`. A session prepared for the generation is cleared either way; one prepared for
    // another generation stays.
    QCoro::Task<std::shared_ptr<platform::LanguageModelSession>> takePrepared(std::string instructions,
                                                                              std::uint64_t generation);

    // Rewrites `text` with `instructions`, waiting at most max(timeout, 0.25) seconds. Never fails:
    // the result is the answer, the failure's description, or timedOut. A late answer is dropped and
    // the request still running at the limit is cancelled.
    QCoro::Task<PolishingOutcome> polish(std::string text, std::string instructions,
                                         RecognitionLanguage language, std::uint64_t generation,
                                         double timeout);

private:
    QFuture<void> submitPrewarm(RecognitionLanguage language);
    QFuture<void> submitPrepare(std::string instructions, std::uint64_t generation);
    QFuture<void> submitDiscardPrepared(std::uint64_t generation);
    QFuture<std::shared_ptr<platform::LanguageModelSession>> submitTakePrepared(std::string instructions,
                                                                                std::uint64_t generation);

    struct Prepared {
        std::uint64_t generation = 0;
        std::string instructions;
        std::shared_ptr<platform::LanguageModelSession> session;
    };

    const std::shared_ptr<platform::LanguageModel> m_model;
    const BaseInstructions m_baseInstructions;
    const std::shared_ptr<PolishingBackground> m_background; // the thread of the model calls and timers
    std::optional<Prepared> m_prepared;                      // only touched by jobs on m_executor
    // Last, so that it is destroyed first: its destructor waits for the jobs that use the fields above.
    SerialExecutor m_executor;
};

} // namespace quillet
