#include "refinement/PolishingService.h"

#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <mutex>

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
// `admission` (like the timer's) only has to live as long as the frame: it keeps the call counted as
// in flight.
QCoro::Task<> workTask(std::shared_ptr<LanguageModel> model, std::shared_ptr<LanguageModelSession> session,
                       std::string instructions, std::string text, RecognitionLanguage language,
                       std::shared_ptr<OutcomeGate> gate, std::stop_token cancelled,
                       [[maybe_unused]] std::shared_ptr<void> admission) {
    if (!session) {
        session = model->makeSession(std::move(instructions));
    }
    const std::string prompt = PromptBuilder::wrapUtterance(text, language);
    // The request is named before it is awaited: respond() takes copies of the prompt and the token,
    // which must not be made inside the co_await (see common/Async.h).
    QFuture<LanguageModelResponse> answer = session->respond(prompt, cancelled);
    LanguageModelResponse response = co_await answer;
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
// ignored, and cancelling the finished model call does nothing. The service going away cuts the sleep
// short, which counts as a completed one: a caller still waiting gets timedOut and the request is
// cancelled. The outcome is delivered before the request is cancelled, so that a slow cancellation
// never delays the outcome past the limit.
QCoro::Task<> timerTask(std::chrono::milliseconds limit, std::shared_ptr<OutcomeGate> gate,
                        std::stop_source work, std::stop_token shutdown,
                        [[maybe_unused]] std::shared_ptr<void> admission) {
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setSingleShot(true);
    timer.start(limit);
    // Runs on the thread that ends the service (or here, at once, when it is ending already); the
    // timer is restarted on its own thread. Destroyed before the timer, and its destruction waits for
    // a run in progress, so the timer is alive whenever it runs.
    const std::stop_callback endEarly(shutdown, [&timer] {
        QMetaObject::invokeMethod(
            &timer, [&timer] { timer.start(0); }, Qt::QueuedConnection);
    });
    co_await timer;
    gate->resolve(PolishingOutcome::timedOut());
    work.request_stop();
}

} // namespace

// The thread on which the model calls and the timers of one service's polishing calls run: neither
// the caller's thread (whose work must not delay the limit) nor the service's executor (which must
// stay free for the next recording's prepare). Both tasks only wait, so one thread serves all calls.
//
// Shared by the service and by a polishing call until the call has started its tasks, so that a
// service destroyed while a call awaits its prepared session leaves the call a thread to run on.
// Destroying it ends the calls still in flight (see timerTask), waits for their tasks to finish and
// stops the thread.
class PolishingBackground {
public:
    PolishingBackground() {
        m_thread.setObjectName(QString::fromUtf8(kBundleIdentifier) + ".polishing-tasks");
        m_context.moveToThread(&m_thread);
        m_thread.start();
    }

    ~PolishingBackground() {
        m_shutdown.request_stop();
        {
            // The engine aborts a cancelled request at once; the bound only keeps a broken engine
            // from holding up the shutdown. Tasks still running after it are left suspended.
            std::unique_lock lock(m_mutex);
            m_idle.wait_for(lock, std::chrono::seconds(5), [this] { return m_admitted == 0; });
        }
        m_thread.quit();
        m_thread.wait();
    }

    PolishingBackground(const PolishingBackground&) = delete;
    PolishingBackground& operator=(const PolishingBackground&) = delete;

    // A token of one polishing call: the call counts as in flight until every copy is gone, which
    // happens when both of its tasks have ended.
    std::shared_ptr<void> admit() {
        {
            std::lock_guard guard(m_mutex);
            ++m_admitted;
        }
        return std::shared_ptr<void>(nullptr, [this](void*) {
            std::lock_guard guard(m_mutex);
            --m_admitted;
            m_idle.notify_all();
        });
    }

    std::stop_token shutdown() const { return m_shutdown.get_token(); }

    template <typename F> void start(F task) {
        QMetaObject::invokeMethod(&m_context, std::move(task), Qt::QueuedConnection);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_idle;
    int m_admitted = 0; // guarded by m_mutex
    std::stop_source m_shutdown;
    QThread m_thread;
    QObject m_context; // lives on m_thread; tasks are started through it; destroyed after it stopped
};

namespace {

// Starts the model call and then the timer of one polishing call on the service's background thread.
// A plain function, not part of the polish coroutine: see the note on the executor jobs below.
void startRequest(std::shared_ptr<PolishingBackground> background, std::shared_ptr<LanguageModel> model,
                  std::shared_ptr<LanguageModelSession> session, std::string instructions, std::string text,
                  RecognitionLanguage language, std::chrono::milliseconds limit,
                  std::shared_ptr<OutcomeGate> gate) {
    std::stop_source work;
    std::shared_ptr<void> admission = background->admit();
    background->start([model = std::move(model), session = std::move(session),
                       instructions = std::move(instructions), text = std::move(text), language, gate,
                       cancelled = work.get_token(), admission]() mutable {
        workTask(std::move(model), std::move(session), std::move(instructions), std::move(text), language,
                 std::move(gate), std::move(cancelled), std::move(admission));
    });
    background->start([limit, gate = std::move(gate), work, shutdown = background->shutdown(),
                       admission = std::move(admission)]() mutable {
        timerTask(limit, std::move(gate), std::move(work), std::move(shutdown), std::move(admission));
    });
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
    , m_background(std::make_shared<PolishingBackground>())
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
    // The job's future is named before it is awaited: see common/Async.h.
    QFuture<void> prepared = submitPrepare(std::move(instructions), generation);
    co_await prepared;
}

QCoro::Task<> PolishingService::discardPrepared(std::uint64_t generation) {
    co_await submitDiscardPrepared(generation);
}

QCoro::Task<std::shared_ptr<LanguageModelSession>> PolishingService::takePrepared(std::string instructions,
                                                                                  std::uint64_t generation) {
    // Named before awaiting and bound to a local before returning: see common/Async.h.
    QFuture<std::shared_ptr<LanguageModelSession>> taking =
        submitTakePrepared(std::move(instructions), generation);
    std::shared_ptr<LanguageModelSession> session = co_await taking;
    co_return session;
}

QCoro::Task<PolishingOutcome> PolishingService::polish(std::string text, std::string instructions,
                                                       RecognitionLanguage language, std::uint64_t generation,
                                                       double timeout) {
    QElapsedTimer clock;
    clock.start();
    const std::shared_ptr<LanguageModel> model = m_model;
    std::shared_ptr<PolishingBackground> background = m_background;
    // The copy of the instructions is made outside the co_await: see common/Async.h.
    QCoro::Task<std::shared_ptr<LanguageModelSession>> taking = takePrepared(instructions, generation);
    std::shared_ptr<LanguageModelSession> session = co_await std::move(taking);
    const bool reused = session != nullptr;

    // From here on nothing touches the service: it may be gone before the tasks end.
    auto gate = std::make_shared<OutcomeGate>();
    QFuture<PolishingOutcome> outcome = gate->suspendCaller();
    startRequest(std::move(background), model, std::move(session), std::move(instructions), std::move(text),
                 language, limitFor(timeout), gate);

    PolishingOutcome result = co_await outcome;
    qCDebug(lcPolishing) << "polishing for generation" << generation << "ended" << kindName(result.kind)
                         << "after" << clock.elapsed() << "ms"
                         << (reused ? "with the prepared session" : "with a new session");
    co_return result;
}

} // namespace quillet
