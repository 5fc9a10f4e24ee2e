#include "speech/SpeechService.h"

#include <cmath>
#include <cstring>
#include <future>
#include <thread>

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QPromise>

#include <qcoro/qcorofuture.h>

#include "common/AppIdentity.h"
#include "common/Async.h"
#include "common/Logging.h"
#include "speech/SpeechAssetManager.h"

namespace quillet {

namespace {

// Coroutines here never pass a temporary to a by-value parameter inside a co_await expression (they
// name it first and move it): GCC 12 destroys such a temporary twice.

using platform::AudioFormat;
using platform::AudioPcmBuffer;

// Runs `work` on the main thread, later.
template <typename F> void onMainThread(F work) {
    if (auto* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

// Runs blocking `work` in a detached background task; its exception is rethrown to the awaiting
// coroutine (QtConcurrent would wrap it into QUnhandledException).
struct Failure {
    std::exception_ptr error;
};

QCoro::Task<> awaitGuarded(std::function<Failure()> job) {
    Failure failure = co_await runDetached(std::move(job));
    if (failure.error)
        std::rethrow_exception(failure.error);
}

template <typename F> QCoro::Task<> runBlocking(F work) {
    return awaitGuarded([work = std::move(work)]() mutable -> Failure {
        try {
            work();
        } catch (...) {
            return {std::current_exception()};
        }
        return {};
    });
}

} // namespace

SpeechService::SpeechService()
    : SpeechService(Environment{[] { return platform::makeAudioEngine(); }, &platform::speechPlatform(),
                                &SpeechAssetManager::shared()}) {}

SpeechService::SpeechService(Environment environment)
    : m_environment(std::move(environment))
    , m_engine(m_environment.makeEngine())
    , m_restartQueue(std::string(kBundleIdentifier) + ".mic-restart") {}

SpeechService::~SpeechService() {
    // The tap block and the observer use `this` without a reference: take them away before any field
    // goes. Both calls wait for a callback that is running.
    m_engine->removeTap();
    if (m_configurationObserver)
        m_engine->removeConfigurationChangeObserver(*m_configurationObserver);
}

void SpeechService::prewarm() {
    runDetached([] {
        platform::makeAudioEngine().reset();
        platform::speechPlatform().prewarm("en_US");
    });
}

// Capture ---------------------------------------------------------------------------------------------

void SpeechService::startCapture() {
    bool installed = false;
    std::exception_ptr failure;
    {
        std::lock_guard engineGuard(m_engineLock);
        const AudioFormat format = m_engine->inputFormat();
        if (!format.isUsable()) {
            failure = std::make_exception_ptr(SpeechServiceError::noInput());
        } else {
            {
                std::lock_guard guard(m_lock);
                if (m_stopped || m_tapInstalled)
                    failure = std::make_exception_ptr(SpeechCancellationError());
                else
                    m_tapInstalled = true;
            }
            if (!failure) {
                installed = true;
                // The observer only enqueues; it runs on the audio thread and must not block.
                const int registration =
                    m_engine->addConfigurationChangeObserver([this] { scheduleRestart({}); });
                std::optional<int> previous;
                {
                    std::lock_guard guard(m_lock);
                    previous = std::exchange(m_configurationObserver, registration);
                }
                if (previous)
                    m_engine->removeConfigurationChangeObserver(*previous);
                installTap(format);
                m_engine->prepare();
                if (auto error = m_engine->start())
                    failure = std::make_exception_ptr(platform::SpeechPlatformError(*error));
            }
        }
    }
    if (failure) {
        if (installed)
            stopInput();
        std::rethrow_exception(failure);
    }
    if (isStopped()) {
        // A cancel raced with the start.
        stopInput();
        throw SpeechCancellationError();
    }
}

// Called with m_engineLock held.
void SpeechService::installTap(const AudioFormat& format) {
    // `this` is safe here: the destructor removes the tap before anything else goes.
    m_engine->installTap(kTapBufferSize, format, [this](const AudioPcmBuffer& buffer) { consume(buffer); });
    m_engineTap = true;
    m_tapFormat = format;
}

void SpeechService::consume(const AudioPcmBuffer& buffer) {
    {
        std::lock_guard guard(m_lock);
        if (m_stopped)
            return;
        if (!m_outputFormat) {
            const int64_t limit = pendingLimit(buffer.format().sampleRate);
            if (m_pendingFrames < limit) {
                if (auto copied = copy(buffer)) {
                    m_pendingFrames += copied->frameLength();
                    m_pending.push_back(std::move(*copied));
                }
            }
        } else {
            convertAndYield(buffer);
        }
    }
    if (auto value = level(buffer))
        postLevel(*value);
}

void SpeechService::postLevel(double value) {
    onMainThread([weak = weak_from_this(), value] {
        auto self = weak.lock();
        // Checked on delivery as well: no level is reported once the service has stopped.
        if (!self || self->isStopped() || !self->onLevel)
            return;
        self->onLevel(value);
    });
}

std::optional<double> SpeechService::level(const AudioPcmBuffer& buffer) {
    const float* samples = buffer.floatChannelData(0);
    if (!samples)
        return std::nullopt;
    const uint32_t n = buffer.frameLength();
    if (n == 0)
        return 0.0;
    float sum = 0;
    for (uint32_t i = 0; i < n; ++i)
        sum += samples[i] * samples[i];
    const float rms = std::sqrt(sum / float(n));
    return std::min(kLevelGain * double(rms), kLevelCeiling);
}

int64_t SpeechService::pendingLimit(double sampleRate) {
    return int64_t(sampleRate * kPendingSeconds);
}

uint32_t SpeechService::outputCapacity(uint32_t frames, double inputRate, double outputRate) {
    return uint32_t(std::ceil(double(frames) * outputRate / inputRate)) + 1;
}

std::optional<AudioPcmBuffer> SpeechService::copy(const AudioPcmBuffer& source) {
    AudioPcmBuffer copied(source.format(), source.frameLength());
    copied.setFrameLength(source.frameLength());
    for (uint32_t c = 0; c < source.format().channelCount; ++c) {
        const float* from = source.floatChannelData(c);
        float* to = copied.floatChannelData(c);
        if (from && to)
            std::memcpy(to, from, std::min(source.byteSizePerChannel(), copied.byteSizePerChannel()));
    }
    return copied;
}

// Called with m_lock held, which keeps live buffers behind the replay of the pending ones.
void SpeechService::convertAndYield(const AudioPcmBuffer& buffer) {
    if (!m_outputFormat)
        return;
    if (!m_converter || !(m_converter->inputFormat() == buffer.format())) {
        m_converter = platform::makeAudioConverter(buffer.format(), *m_outputFormat);
        if (!m_converter)
            return;
    }
    const uint32_t capacity =
        outputCapacity(buffer.frameLength(), buffer.format().sampleRate, m_outputFormat->sampleRate);
    auto output = std::make_shared<AudioPcmBuffer>(*m_outputFormat, capacity);
    // The converter pulls the one input buffer exactly once; later pulls say "no data now", so the
    // converter keeps its filter state for the next buffer instead of flushing.
    bool available = true;
    const auto status = m_converter->convert(*output, [&](platform::AudioConverterInputStatus& inputStatus) {
        if (std::exchange(available, false)) {
            inputStatus = platform::AudioConverterInputStatus::haveData;
            return &buffer;
        }
        inputStatus = platform::AudioConverterInputStatus::noDataNow;
        return static_cast<const AudioPcmBuffer*>(nullptr);
    });
    if ((status == platform::AudioConverterOutputStatus::haveData ||
         status == platform::AudioConverterOutputStatus::inputRanDry) &&
        m_continuation)
        m_continuation->yield(std::move(output));
}

void SpeechService::stopInput() {
    std::optional<int> observer;
    {
        std::lock_guard guard(m_lock);
        observer = std::exchange(m_configurationObserver, std::nullopt);
    }
    // Outside m_lock: removal waits for the audio thread, which may be waiting for m_lock in consume.
    if (observer)
        m_engine->removeConfigurationChangeObserver(*observer);
    {
        std::lock_guard guard(m_lock);
        m_stopped = true;
        m_tapInstalled = false;
        if (m_continuation) {
            m_continuation->finish();
            m_continuation.reset();
        }
        m_pending.clear();
        m_pendingFrames = 0;
    }
    std::lock_guard engineGuard(m_engineLock);
    if (m_engineTap) {
        m_engine->removeTap();
        m_engineTap = false;
        m_tapFormat.reset();
    }
    m_engine->stop();
}

int64_t SpeechService::pendingFrames() const {
    std::lock_guard guard(m_lock);
    return m_pendingFrames;
}

bool SpeechService::isStopped() const {
    std::lock_guard guard(m_lock);
    return m_stopped;
}

// Recognition -----------------------------------------------------------------------------------------

SpeechService::BackgroundTask
SpeechService::startBackgroundTask(std::function<std::string(std::stop_token)> work) {
    // A thread of its own rather than the shared pool: both tasks live as long as the recording, and
    // on a machine with few cores they would starve the pool's short jobs.
    BackgroundTask task;
    QPromise<TaskOutcome<std::string>> promise;
    task.future = promise.future();
    promise.start();
    std::thread([promise = std::move(promise), work = std::move(work),
                 token = task.stop.get_token()]() mutable {
        TaskOutcome<std::string> outcome;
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

std::function<void()> SpeechService::analyzerJob(platform::SpeechPlatform* speech,
                                                 std::string localeIdentifier,
                                                 std::vector<std::string> contextualStrings,
                                                 std::shared_ptr<platform::SpeechAnalyzer>& analyzer) {
    return [speech, localeIdentifier, contextualStrings, &analyzer] {
        analyzer = speech->makeAnalyzer(localeIdentifier);
        analyzer->setContext(contextualStrings);
    };
}

QCoro::Task<> SpeechService::prepareAnalyzer(std::string localeIdentifier,
                                             std::vector<std::string> contextualStrings,
                                             std::stop_token stop) {
    auto self = shared_from_this();
    co_await m_environment.assets->ensureInstalled(localeIdentifier);

    std::shared_ptr<platform::SpeechAnalyzer> analyzer;
    auto makeAnalyzer = analyzerJob(m_environment.speech, localeIdentifier, contextualStrings, analyzer);
    co_await runBlocking(std::move(makeAnalyzer));
    if (stop.stop_requested())
        throw SpeechCancellationError();
    {
        std::lock_guard guard(m_lock);
        m_analyzer = analyzer;
    }

    AudioFormat microphone;
    auto readFormat = [self, &microphone] {
        std::lock_guard engineGuard(self->m_engineLock);
        microphone = self->m_engine->inputFormat();
    };
    co_await runBlocking(std::move(readFormat));
    if (!microphone.isUsable())
        throw SpeechServiceError::noInput();

    const std::optional<AudioFormat> format = analyzer->bestAvailableAudioFormat(microphone);
    if (!format || !format->isUsable())
        throw SpeechServiceError::unsupportedFormat();

    auto input = std::make_shared<platform::AnalyzerInputStream>();
    {
        std::lock_guard guard(m_lock);
        // A stream created after stopInput would never be finished and the analysis would never end.
        if (m_stopped)
            throw SpeechCancellationError();
        m_continuation = input;
    }

    auto prepare = [analyzer, format] { analyzer->prepareToAnalyze(*format); };
    co_await runBlocking(std::move(prepare));
    if (stop.stop_requested())
        throw SpeechCancellationError();

    startRecognitionTasks(analyzer, input);

    {
        std::lock_guard guard(m_lock);
        if (m_stopped || stop.stop_requested())
            throw SpeechCancellationError();
        m_outputFormat = *format;
        for (const AudioPcmBuffer& buffer : m_pending)
            convertAndYield(buffer);
        m_pending.clear();
        m_pendingFrames = 0;
    }
    qCDebug(lcSpeech) << "recognizer ready for" << QString::fromStdString(localeIdentifier);
}

void SpeechService::startRecognitionTasks(std::shared_ptr<platform::SpeechAnalyzer> analyzer,
                                          std::shared_ptr<platform::AnalyzerInputStream> input) {
    std::shared_ptr<platform::TranscriptionResultStream> results = analyzer->results();
    BackgroundTask resultTask =
        startBackgroundTask([weak = weak_from_this(), results](std::stop_token token) {
            std::string finalText;
            while (auto result = results->next()) {
                if (token.stop_requested())
                    break;
                if (result->isFinal)
                    finalText += result->text;
                auto self = weak.lock();
                if (!self || !self->onPartialText)
                    continue;
                const std::string partial = result->isFinal ? finalText : finalText + result->text;
                self.reset();
                // One delivery at a time, in result order: wait until it has run (or the task is cancelled).
                auto delivered = std::make_shared<std::promise<void>>();
                std::future<void> done = delivered->get_future();
                onMainThread([weak, partial, delivered, token] {
                    auto service = weak.lock();
                    if (service && !token.stop_requested() && service->onPartialText)
                        service->onPartialText(partial);
                    delivered->set_value();
                });
                while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready &&
                       !token.stop_requested()) {
                }
            }
            return finalText;
        });
    BackgroundTask analysisTask = startBackgroundTask([analyzer, input](std::stop_token) {
        analyzer->start(input);
        return std::string();
    });
    {
        std::lock_guard guard(m_lock);
        m_resultTask = std::move(resultTask);
        m_analysisTask = std::move(analysisTask);
    }
}

QCoro::Task<std::string> SpeechService::finish() {
    auto self = shared_from_this();
    auto stop = [self] { self->stopInput(); };
    co_await runBlocking(std::move(stop));

    std::shared_ptr<platform::SpeechAnalyzer> analyzer;
    std::optional<QFuture<TaskOutcome<std::string>>> analysisTask;
    std::optional<QFuture<TaskOutcome<std::string>>> resultTask;
    {
        std::lock_guard guard(m_lock);
        analyzer = m_analyzer;
        if (m_analysisTask)
            analysisTask = m_analysisTask->future;
        if (m_resultTask)
            resultTask = m_resultTask->future;
    }
    if (analyzer) {
        auto finalize = [analyzer] { analyzer->finalizeAndFinishThroughEndOfInput(); };
        co_await runBlocking(std::move(finalize));
    }
    if (analysisTask) {
        TaskOutcome<std::string> outcome = co_await *analysisTask;
        if (outcome.error)
            std::rethrow_exception(outcome.error);
    }
    if (resultTask) {
        TaskOutcome<std::string> outcome = co_await *resultTask;
        if (outcome.error)
            std::rethrow_exception(outcome.error);
        clearTasks();
        co_return outcome.value;
    }
    clearTasks();
    co_return std::string();
}

QCoro::Task<> SpeechService::cancel() {
    auto self = shared_from_this();
    // Stop the tasks' callbacks first, so that a partial text queued for the main thread is not
    // delivered once cancel has been asked for.
    std::shared_ptr<platform::SpeechAnalyzer> analyzer;
    {
        std::lock_guard guard(m_lock);
        analyzer = m_analyzer;
        if (m_analysisTask)
            m_analysisTask->stop.request_stop();
        if (m_resultTask)
            m_resultTask->stop.request_stop();
    }
    auto stopAndCancel = [self, analyzer] {
        self->stopInput();
        if (!analyzer)
            return;
        try {
            analyzer->cancelAndFinishNow();
        } catch (const std::exception& error) {
            qCWarning(lcSpeech) << "cancel:" << error.what();
        }
    };
    co_await runBlocking(std::move(stopAndCancel));
    {
        // Tasks started by a preparation that was still running are stopped too.
        std::lock_guard guard(m_lock);
        if (m_analysisTask)
            m_analysisTask->stop.request_stop();
        if (m_resultTask)
            m_resultTask->stop.request_stop();
    }
    clearTasks();
}

void SpeechService::clearTasks() {
    std::optional<int> observer;
    {
        std::lock_guard guard(m_lock);
        observer = std::exchange(m_configurationObserver, std::nullopt);
        m_analysisTask.reset();
        m_resultTask.reset();
        m_analyzer.reset();
    }
    if (observer)
        m_engine->removeConfigurationChangeObserver(*observer);
}

// Microphone change recovery -------------------------------------------------------------------------

void SpeechService::scheduleRestart(std::chrono::milliseconds delay) {
    m_restartQueue.post(delay, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self)
            return;
        switch (self->restartInput()) {
        case RestartResult::done:
            break;
        case RestartResult::retry:
            self->scheduleRestart(kRetryDelay);
            break;
        case RestartResult::giveUp:
            qCInfo(lcSpeech) << "microphone lost; giving up the recording";
            onMainThread([self] { giveUp(self); });
            break;
        }
    });
}

QCoro::Task<> SpeechService::giveUp(std::shared_ptr<SpeechService> self) {
    // A recording the user already finished or cancelled is not interrupted.
    const bool alreadyStopped = self->isStopped();
    co_await self->cancel();
    if (!alreadyStopped && self->onInterruption)
        self->onInterruption();
}

SpeechService::RestartResult SpeechService::restartInput() {
    std::lock_guard engineGuard(m_engineLock);
    {
        std::lock_guard guard(m_lock);
        if (m_stopped || !m_tapInstalled)
            return RestartResult::done;
    }
    // Several notifications start several chains of attempts; once one of them has given up, the
    // others end quietly, so the interruption is reported once.
    if (m_gaveUp)
        return RestartResult::done;
    const AudioFormat format = m_engine->inputFormat();
    if (m_engine->isRunning() && m_engineTap && m_tapFormat && *m_tapFormat == format)
        return RestartResult::done;

    auto retryOrGiveUp = [this] {
        if (m_retryCount < kRetryLimit) {
            ++m_retryCount;
            return RestartResult::retry;
        }
        m_gaveUp = true;
        return RestartResult::giveUp;
    };

    if (format.isUsable()) {
        if (m_restartCount > kRestartLimit - 1) {
            m_gaveUp = true;
            return RestartResult::giveUp;
        }
        ++m_restartCount;
        m_engine->stop();
        if (m_engineTap) {
            m_engine->removeTap();
            m_engineTap = false;
            m_tapFormat.reset();
        }
        installTap(format);
        m_engine->prepare();
        if (!m_engine->start()) {
            qCInfo(lcSpeech) << "microphone restarted at" << format.sampleRate << "Hz," << format.channelCount
                             << "channels";
            return RestartResult::done;
        }
        return retryOrGiveUp();
    }

    if (m_engine->isRunning() || m_engineTap) {
        m_engine->stop();
        if (m_engineTap) {
            m_engine->removeTap();
            m_engineTap = false;
            m_tapFormat.reset();
        }
    }
    return retryOrGiveUp();
}

} // namespace quillet
