#include "refinement/PolishingService.h"

#include <chrono>
#include <climits>
#include <cmath>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QThread>
#include <QTimer>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotimer.h>

#include "common/AppIdentity.h"
#include "common/Logging.h"
#include "refinement/OutcomeGate.h"
#include "refinement/PromptBuilder.h"

namespace quillet {
namespace {

using platform::LanguageModel;
using platform::LanguageModelResponse;
using platform::LanguageModelSession;

// The shared background thread on which the model call and the timer of every polishing call run:
// neither the main thread (whose work must not delay the limit) nor the service's executor (which must
// stay free for the next recording's prepare). Both tasks only wait, so one thread serves all calls.
class PolishingBackground {
public:
    static PolishingBackground& shared() {
        static PolishingBackground* const instance = new PolishingBackground; // never destroyed
        return *instance;
    }

    template <typename F> void start(F task) {
        QMetaObject::invokeMethod(&m_context, std::move(task), Qt::QueuedConnection);
    }

private:
    PolishingBackground() {
        m_thread.setObjectName(QString::fromUtf8(kBundleIdentifier) + ".polishing-tasks");
        m_context.moveToThread(&m_thread);
        m_thread.start();
        // Stopped with the application object, so that no event loop runs while the process tears down.
        qAddPostRoutine([] {
            PolishingBackground& background = shared();
            background.m_thread.quit();
            background.m_thread.wait(2000);
        });
    }

    QThread m_thread;
    QObject m_context; // lives on m_thread; tasks are started through it
};

std::chrono::milliseconds limitFor(double timeoutSeconds) {
    // A NaN limit would compare false with everything; treat it as the shortest allowed. QTimer counts
    // in int milliseconds, so very long limits are capped there.
    double seconds = std::isnan(timeoutSeconds)
                         ? PolishingService::minimumTimeoutSeconds
                         : std::max(timeoutSeconds, PolishingService::minimumTimeoutSeconds);
    seconds = std::min(seconds, double(INT_MAX) / 1000.0);
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000.0)));
}

const char* kindName(PolishingOutcome::Kind kind) {
    switch (kind) {
    case PolishingOutcome::Kind::polished:
        return "polished";
    case PolishingOutcome::Kind::unavailable:
        return "unavailable";
    case PolishingOutcome::Kind::timedOut:
        break;
    }
    return "timedOut";
}

// The model call. Its arguments are owned by the frame: the caller has moved on by the time it runs.
QCoro::Task<> workTask(std::shared_ptr<LanguageModel> model, std::shared_ptr<LanguageModelSession> session,
                       std::string instructions, std::string text, RecognitionLanguage language,
                       std::shared_ptr<OutcomeGate> gate, std::stop_token cancelled) {
    if (!session) {
        session = model->makeSession(std::move(instructions));
    }
    const std::string prompt = PromptBuilder::wrapUtterance(text, language);
    LanguageModelResponse response = co_await session->respond(prompt, cancelled);
    if (cancelled.stop_requested()) {
        co_return;
    }
    if (response.content) {
        gate->resolve(PolishingOutcome::polished(std::move(*response.content)));
    } else {
        gate->resolve(PolishingOutcome::unavailable(std::move(response.errorDescription)));
    }
}

// The limit. Not cancelled when the answer comes first: it sleeps out its time, its resolution is
// ignored, and cancelling the finished model call does nothing.
QCoro::Task<> timerTask(std::chrono::milliseconds limit, std::shared_ptr<OutcomeGate> gate,
                        std::stop_source work) {
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setSingleShot(true);
    timer.start(limit);
    co_await timer;
    gate->resolve(PolishingOutcome::timedOut());
    work.request_stop();
}

// Starts the model call and then the timer of one polishing call on the background thread. A plain
// function, not part of the polish coroutine: see the note on the executor jobs below.
void startRequest(std::shared_ptr<LanguageModel> model, std::shared_ptr<LanguageModelSession> session,
                  std::string instructions, std::string text, RecognitionLanguage language,
                  std::chrono::milliseconds limit, std::shared_ptr<OutcomeGate> gate) {
    std::stop_source work;
    PolishingBackground& background = PolishingBackground::shared();
    background.start([model = std::move(model), session = std::move(session),
                      instructions = std::move(instructions), text = std::move(text), language, gate,
                      cancelled = work.get_token()]() mutable {
        workTask(std::move(model), std::move(session), std::move(instructions), std::move(text), language,
                 std::move(gate), std::move(cancelled));
    });
    background.start([limit, gate = std::move(gate), work] { timerTask(limit, gate, work); });
}

} // namespace

PolishingService::PolishingService(std::shared_ptr<platform::LanguageModel> model)
    : PolishingService(std::move(model), [](RecognitionLanguage language) {
          return std::string(language == RecognitionLanguage::japanese ? PromptBuilder::baseInstruction
                                                                       : PromptBuilder::englishBaseInstruction);
      }) {}

PolishingService::PolishingService(std::shared_ptr<platform::LanguageModel> model,
                                   BaseInstructions baseInstructions)
    : m_model(std::move(model))
    , m_baseInstructions(std::move(baseInstructions))
    , m_executor(QString::fromUtf8(kBundleIdentifier) + ".polishing") {}

PolishingService::~PolishingService() = default;

// The jobs are made in plain functions and only their futures are awaited. GCC 12 mishandles a lambda
// with init-captures written inside a coroutine body and handed to another thread: the captured string
// ended up pointing into the coroutine frame and was freed from there (found with AddressSanitizer).

QFuture<void> PolishingService::submitPrewarm(RecognitionLanguage language) {
    return m_executor.submit([this, language] {
        const std::string instructions = m_baseInstructions ? m_baseInstructions(language) : std::string();
        std::shared_ptr<LanguageModelSession> session = m_model->makeSession(instructions);
        session->prewarm();
    });
}

QFuture<void> PolishingService::submitPrepare(std::string instructions, std::uint64_t generation) {
    return m_executor.submit([this, instructions = std::move(instructions), generation]() mutable {
        std::shared_ptr<LanguageModelSession> session = m_model->makeSession(instructions);
        session->prewarm();
        m_prepared = Prepared{generation, std::move(instructions), std::move(session)};
        qCDebug(lcPolishing) << "prepared a session for generation" << generation;
    });
}

QFuture<void> PolishingService::submitDiscardPrepared(std::uint64_t generation) {
    return m_executor.submit([this, generation] {
        if (m_prepared && m_prepared->generation == generation) {
            m_prepared.reset();
        }
    });
}

QFuture<std::shared_ptr<LanguageModelSession>>
PolishingService::submitTakePrepared(std::string instructions, std::uint64_t generation) {
    return m_executor.submit([this, instructions = std::move(instructions),
                              generation]() -> std::shared_ptr<LanguageModelSession> {
        if (!m_prepared || m_prepared->generation != generation) {
            return nullptr;
        }
        Prepared taken = std::move(*m_prepared);
        m_prepared.reset();
        // Equal instructions are equal texts: the prompt builder produces the same bytes for the
        // same inputs, so no normalization is needed here.
        return taken.instructions == instructions ? std::move(taken.session) : nullptr;
    });
}

QCoro::Task<> PolishingService::prewarm(RecognitionLanguage language) {
    co_await submitPrewarm(language);
}

QCoro::Task<> PolishingService::prepare(std::string instructions, std::uint64_t generation) {
    co_await submitPrepare(std::move(instructions), generation);
}

QCoro::Task<> PolishingService::discardPrepared(std::uint64_t generation) {
    co_await submitDiscardPrepared(generation);
}

QCoro::Task<std::shared_ptr<LanguageModelSession>> PolishingService::takePrepared(std::string instructions,
                                                                                  std::uint64_t generation) {
    co_return co_await submitTakePrepared(std::move(instructions), generation);
}

QCoro::Task<PolishingOutcome> PolishingService::polish(std::string text, std::string instructions,
                                                       RecognitionLanguage language, std::uint64_t generation,
                                                       double timeout) {
    QElapsedTimer clock;
    clock.start();
    const std::shared_ptr<LanguageModel> model = m_model;
    std::shared_ptr<LanguageModelSession> session = co_await takePrepared(instructions, generation);
    const bool reused = session != nullptr;

    // From here on nothing touches the service: it may be gone before the tasks end.
    auto gate = std::make_shared<OutcomeGate>();
    QFuture<PolishingOutcome> outcome = gate->suspendCaller();
    startRequest(model, std::move(session), std::move(instructions), std::move(text), language,
                 limitFor(timeout), gate);

    PolishingOutcome result = co_await outcome;
    qCDebug(lcPolishing) << "polishing for generation" << generation << "ended" << kindName(result.kind)
                         << "after" << clock.elapsed() << "ms"
                         << (reused ? "with the prepared session" : "with a new session");
    co_return result;
}

} // namespace quillet
