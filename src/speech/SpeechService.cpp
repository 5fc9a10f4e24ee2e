#include "speech/SpeechService.h"

#include <condition_variable>
#include <thread>

#include <QLoggingCategory>
#include <QObject>
#include <QPromise>
#include <QThread>
#include <QThreadPool>

#include <qcoro/qcorofuture.h>

#include "common/Async.h"
#include "common/Localization.h"
#include "common/Logging.h"
#include "speech/SpeechAssetManager.h"
#include "text/UnicodeText.h"

namespace quillet {

namespace {

using platform::AudioFormat;

// The text of a failure thrown inside a recognizer backend.
SpeechFailure failureOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const platform::SpeechPlatformError& failure) {
        return {failure.description()};
    } catch (const std::exception& failure) {
        return {failure.what()};
    } catch (...) {
        return {localized("音声認識に失敗しました。")};
    }
}

// Runs `step`, giving the text of what it threw, or nothing.
template <typename F> std::optional<std::string> attempt(F step) {
    try {
        step();
    } catch (...) {
        return failureOf(std::current_exception()).description;
    }
    return std::nullopt;
}

struct MadeAnalyzer {
    std::shared_ptr<platform::SpeechAnalyzer> analyzer;
    std::optional<std::string> failure;
};

// One partial text handed to the creating thread; the result thread waits until it has been delivered
// (or the collection is stopped), so that texts arrive one at a time and in result order.
struct Delivery {
    std::mutex mutex;
    std::condition_variable_any delivered;
    bool done = false;
};

} // namespace

void SpeechService::ContextDeleter::operator()(QObject* context) const {
    // The service may go on any thread (the last reference can be a background task's); the object
    // must be deleted on its own thread.
    if (context->thread() == QThread::currentThread())
        delete context;
    else
        context->deleteLater();
}

SpeechService::SpeechService(platform::AudioSystem& audio, platform::SpeechPlatform& speech,
                             SpeechAssetManager& assets)
    : SpeechService(audio, speech, assets, RestartClock::steady()) {}

SpeechService::SpeechService(platform::AudioSystem& audio, platform::SpeechPlatform& speech,
                             SpeechAssetManager& assets, std::shared_ptr<RestartClock> restartClock)
    : m_speech(speech)
    , m_assets(assets)
    , m_context(new QObject)
    // `this` in the events is safe: the capture is a member and reports only while it exists; the give-up
    // is reported from an attempt that holds the service.
    , m_capture(audio,
                SpeechCapture::Events{[this](double level) { postLevel(level); },
                                      [this] { post([weak = weak_from_this()] { giveUp(weak); }); }},
                std::move(restartClock)) {}

SpeechService::~SpeechService() {
    // A result thread waiting for a delivery that will no longer run must not wait forever.
    stopRecognitionTasks();
}

void SpeechService::prewarm(platform::AudioSystem& audio, platform::SpeechPlatform& speech,
                            std::string localeIdentifier) {
    // The global pool rather than a thread of its own: it is waited for when the application exits,
    // so the job never runs while the platform is being torn down.
    QThreadPool::globalInstance()->start([&audio, &speech, localeIdentifier] {
        audio.makeEngine().reset();
        if (auto failure = attempt([&] { speech.prewarm(localeIdentifier); }))
            qCInfo(lcSpeech) << "prewarm:" << QString::fromStdString(*failure);
    });
}

void SpeechService::post(std::function<void()> work) {
    QMetaObject::invokeMethod(m_context.get(), std::move(work), Qt::QueuedConnection);
}

// On the audio thread.
void SpeechService::postLevel(double value) {
    post([weak = weak_from_this(), value] {
        auto self = weak.lock();
        // Checked on delivery: no level is reported once the service has stopped.
        if (!self || !self->callbacksOpen() || self->isStopped() || !self->onLevel)
            return;
        self->onLevel(value);
    });
}

// Capture ---------------------------------------------------------------------------------------------

SpeechStep SpeechService::startCapture() {
    return m_capture.startCapture(weak_from_this());
}

// Recognition -----------------------------------------------------------------------------------------

SpeechService::BackgroundTask
SpeechService::startBackgroundTask(std::function<std::string(std::stop_token)> work) {
    // A thread of its own rather than the shared pool: these tasks wait as long as the recording (or
    // a server's answer), and on a machine with few cores they would starve the pool's short jobs.
    BackgroundTask task;
    QPromise<TaskOutcome> promise;
    task.future = promise.future();
    promise.start();
    std::thread([promise = std::move(promise), work = std::move(work),
                 token = task.stop.get_token()]() mutable {
        TaskOutcome outcome;
        try {
            outcome.value = work(token);
        } catch (...) {
            outcome.error = std::current_exception();
        }
        promise.addResult(std::move(outcome));
        promise.finish();
    }).detach();
    return task;
}

std::function<std::optional<std::string>()>
SpeechService::analyzerJob(platform::SpeechPlatform* speech, std::string localeIdentifier,
                           std::vector<std::string> contextualStrings,
                           std::shared_ptr<platform::SpeechAnalyzer>& analyzer) {
    return [speech, localeIdentifier, contextualStrings, &analyzer] {
        return attempt([&] {
            analyzer = speech->makeAnalyzer(localeIdentifier);
            analyzer->setContext(contextualStrings);
        });
    };
}

QCoro::Task<SpeechStep> SpeechService::prepareAnalyzer(std::string localeIdentifier,
                                                       std::vector<std::string> contextualStrings,
                                                       std::stop_token stop) {
    auto self = shared_from_this();
    std::string locale = localeIdentifier;
    std::optional<std::string> installation = co_await m_assets.ensureInstalled(std::move(locale));
    if (installation)
        co_return SpeechFailure{*installation};

    // The job writes `analyzer`, a local of this frame, which lives until the job has been awaited.
    std::shared_ptr<platform::SpeechAnalyzer> analyzer;
    auto makeAnalyzer = analyzerJob(&m_speech, localeIdentifier, contextualStrings, analyzer);
    std::optional<std::string> creation = co_await runDetached(std::move(makeAnalyzer));
    if (creation)
        co_return SpeechFailure{*creation};
    if (stop.stop_requested())
        co_return SpeechCancelled{};
    {
        std::lock_guard guard(m_lock);
        m_analyzer = analyzer;
    }

    auto readFormat = [self] { return self->m_capture.inputFormat(); };
    const AudioFormat microphone = co_await runDetached(std::move(readFormat));
    if (!microphone.isUsable())
        co_return SpeechFailure{SpeechServiceError::noInput().description()};

    std::optional<AudioFormat> format;
    if (auto failure = attempt([&] { format = analyzer->bestAvailableAudioFormat(microphone); }))
        co_return SpeechFailure{*failure};
    if (!format || !format->isUsable())
        co_return SpeechFailure{SpeechServiceError::unsupportedFormat().description()};

    auto input = std::make_shared<platform::AnalyzerInputStream>();
    if (!m_capture.attachStream(input))
        co_return SpeechCancelled{};

    const AudioFormat chosen = *format;
    auto prepare = [analyzer, chosen] { return attempt([&] { analyzer->prepareToAnalyze(chosen); }); };
    std::optional<std::string> preparation = co_await runDetached(std::move(prepare));
    if (preparation)
        co_return SpeechFailure{*preparation};
    if (stop.stop_requested())
        co_return SpeechCancelled{};

    startRecognitionTasks(analyzer, input);
    if (stop.stop_requested() || !m_capture.beginStreaming(chosen))
        co_return SpeechCancelled{};
    qCDebug(lcSpeech) << "recognizer ready for" << QString::fromStdString(localeIdentifier);
    co_return SpeechStep{};
}

// On the result task's thread.
std::string SpeechService::collectResults(std::weak_ptr<SpeechService> weak,
                                          std::shared_ptr<platform::TranscriptionResultStream> results,
                                          std::stop_token stop) {
    std::string finalText;
    // Blocks until the next result; throws the error the stream ended with.
    while (auto result = results->next()) {
        if (stop.stop_requested())
            break;
        // Every recognizer's text enters the application here, so this is where it is made safe.
        result->text = text::withoutControlCharacters(result->text);
        if (result->isFinal)
            finalText += result->text;
        const std::string partial = result->isFinal ? finalText : finalText + result->text;
        auto delivery = std::make_shared<Delivery>();
        {
            auto self = weak.lock();
            if (!self)
                continue;
            self->post([weak, partial, delivery, stop] {
                if (auto service = weak.lock();
                    service && !stop.stop_requested() && service->callbacksOpen() && service->onPartialText)
                    service->onPartialText(partial);
                {
                    std::lock_guard guard(delivery->mutex);
                    delivery->done = true;
                }
                delivery->delivered.notify_all();
            });
        }
        std::unique_lock guard(delivery->mutex);
        delivery->delivered.wait(guard, stop, [&] { return delivery->done; });
    }
    return finalText;
}

void SpeechService::startRecognitionTasks(std::shared_ptr<platform::SpeechAnalyzer> analyzer,
                                          std::shared_ptr<platform::AnalyzerInputStream> input) {
    std::shared_ptr<platform::TranscriptionResultStream> results = analyzer->results();
    BackgroundTask resultTask = startBackgroundTask([weak = weak_from_this(), results](std::stop_token stop) {
        return collectResults(weak, results, stop);
    });
    BackgroundTask analysisTask = startBackgroundTask([analyzer, input](std::stop_token) {
        analyzer->start(input);
        return std::string();
    });
    std::lock_guard guard(m_lock);
    m_resultTask = std::move(resultTask);
    m_analysisTask = std::move(analysisTask);
}

void SpeechService::stopRecognitionTasks() {
    std::lock_guard guard(m_lock);
    if (m_analysisTask)
        m_analysisTask->stop.request_stop();
    if (m_resultTask)
        m_resultTask->stop.request_stop();
}

// The configuration observer has gone with stopInput, which runs before every call.
void SpeechService::clearTasks() {
    std::lock_guard guard(m_lock);
    m_analysisTask.reset();
    m_resultTask.reset();
    m_analyzer.reset();
}

QCoro::Task<SpeechTranscript> SpeechService::finish() {
    auto self = shared_from_this();
    const uint64_t cancelsBefore = m_cancels.load();
    auto stop = [self] { self->m_capture.stopInput(); };
    co_await runDetached(std::move(stop));

    std::shared_ptr<platform::SpeechAnalyzer> analyzer;
    std::optional<QFuture<TaskOutcome>> analysisTask;
    std::optional<QFuture<TaskOutcome>> resultTask;
    {
        std::lock_guard guard(m_lock);
        analyzer = m_analyzer;
        if (m_analysisTask)
            analysisTask = m_analysisTask->future;
        if (m_resultTask)
            resultTask = m_resultTask->future;
    }
    std::optional<SpeechFailure> failure;
    if (analyzer) {
        // Its own thread: a server recognizer may take long to give its last answer.
        BackgroundTask finalizing = startBackgroundTask([analyzer](std::stop_token) {
            analyzer->finalizeAndFinishThroughEndOfInput();
            return std::string();
        });
        TaskOutcome outcome = co_await finalizing.future;
        if (outcome.error)
            failure = failureOf(outcome.error);
    }
    if (!failure && analysisTask) {
        TaskOutcome outcome = co_await *analysisTask;
        if (outcome.error)
            failure = failureOf(outcome.error);
    }
    std::string text;
    if (!failure && resultTask) {
        TaskOutcome outcome = co_await *resultTask;
        if (outcome.error)
            failure = failureOf(outcome.error);
        else
            text = outcome.value;
    }
    closeCallbacks();
    if (m_cancels.load() != cancelsBefore)
        co_return SpeechCancelled{};
    if (failure)
        co_return *failure;
    clearTasks();
    co_return text;
}

QCoro::Task<> SpeechService::cancel() {
    auto self = shared_from_this();
    closeCallbacks();
    ++m_cancels;
    co_await abandon();
}

QCoro::Task<> SpeechService::abandon() {
    auto self = shared_from_this();
    // Stop the tasks first, so that a partial text queued for the creating thread is not delivered.
    std::shared_ptr<platform::SpeechAnalyzer> analyzer;
    {
        std::lock_guard guard(m_lock);
        analyzer = m_analyzer;
    }
    stopRecognitionTasks();
    auto stopAndCancel = [self, analyzer] {
        self->m_capture.stopInput();
        if (!analyzer)
            return;
        if (auto failure = attempt([&] { analyzer->cancelAndFinishNow(); }))
            qCWarning(lcSpeech) << "cancel:" << QString::fromStdString(*failure);
    };
    co_await runDetached(std::move(stopAndCancel));
    // Tasks started by a preparation that was still running are stopped too.
    stopRecognitionTasks();
    clearTasks();
}

// Microphone change recovery -------------------------------------------------------------------------

QCoro::Task<> SpeechService::giveUp(std::weak_ptr<SpeechService> weak) {
    auto self = weak.lock();
    if (!self)
        co_return;
    // A recording the user already finished or cancelled is not interrupted.
    const bool alreadyStopped = self->isStopped();
    co_await self->abandon();
    if (!alreadyStopped && self->callbacksOpen() && self->onInterruption)
        self->onInterruption();
}

} // namespace quillet
