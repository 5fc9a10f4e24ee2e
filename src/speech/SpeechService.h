#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <QFuture>

#include <qcoro/qcorotask.h>

#include "platform/AudioSystem.h"
#include "platform/SpeechAnalyzer.h"
#include "speech/RestartQueue.h"
#include "speech/SpeechCapture.h"
#include "speech/SpeechOutcome.h"
#include "speech/SpeechServiceError.h"

class QObject;

namespace quillet {

class SpeechAssetManager;

// The speech service of one recording: the microphone half (SpeechCapture: opening it, metering,
// buffering until the recognizer is ready, converting, keeping capture alive across microphone
// changes) and the recognizer half (preparing it, collecting the live and final transcript). One
// instance per recording generation, never restarted once stopped. Every step ends with an outcome
// value; nothing is thrown out of it.
//
// Ownership: always held by std::shared_ptr (make it with std::make_shared); what it posts holds it
// weakly. The audio system, the speech platform and the asset manager outlive it. Destroying it
// releases the microphone; callers stop it first.
//
// Threads: `startCapture` blocks and runs on a background thread; the coroutines resume on the thread
// that awaits them (the main thread in the application) and run their blocking parts on background
// threads. The three callbacks are called on the thread that created the service, through queued
// invocations on an object living there, and never after `cancel` or `finish` has returned. The
// analysis and the result collection run on threads of their own for the whole recording: each one
// blocks on its stream.
class SpeechService : public std::enable_shared_from_this<SpeechService> {
public:
    using RestartResult = SpeechCapture::RestartResult;

    static constexpr uint32_t kTapBufferSize = SpeechCapture::kTapBufferSize;
    static constexpr int64_t kRestartLimit = SpeechCapture::kRestartLimit;
    static constexpr int64_t kRetryLimit = SpeechCapture::kRetryLimit;
    static constexpr std::chrono::milliseconds kRetryDelay = SpeechCapture::kRetryDelay;
    // The longest a recording runs: the controller ends one that reaches it as if the key were
    // released. A server recognizer uploads the whole recording again for its final text (about 9.6 MB
    // of WAV per 5 minutes) and keeps the audio in memory until then; dictation rarely runs past a
    // minute or two.
    static constexpr std::chrono::minutes kMaximumRecordingLength{5};

    SpeechService(platform::AudioSystem& audio, platform::SpeechPlatform& speech, SpeechAssetManager& assets);
    // The same, with the clock microphone restarts are timed by.
    SpeechService(platform::AudioSystem& audio, platform::SpeechPlatform& speech, SpeechAssetManager& assets,
                  std::shared_ptr<RestartClock> restartClock);
    ~SpeechService();
    SpeechService(const SpeechService&) = delete;
    SpeechService& operator=(const SpeechService&) = delete;

    // Warms the audio system and the recognizer of `localeIdentifier` in a detached background task;
    // returns at once. The audio system and the platform must outlive that task (they live as long as
    // the process).
    static void prewarm(platform::AudioSystem& audio, platform::SpeechPlatform& speech,
                        std::string localeIdentifier);

    // Assigned by the controller before capture begins.
    std::function<void(const std::string& text)> onPartialText;
    std::function<void(double level)> onLevel;
    std::function<void()> onInterruption;

    // Opens the microphone (blocking). SpeechFailure with the noInput text without a usable input, or
    // with the engine's text when it does not start; SpeechCancelled when already capturing or stopped.
    SpeechStep startCapture();

    // Readies the recognizer for `localeIdentifier`, biased towards `contextualStrings`, and replays the
    // audio captured so far into it. SpeechFailure with the asset, format or recognizer text;
    // SpeechCancelled once stopped or when `stop` was requested.
    QCoro::Task<SpeechStep> prepareAnalyzer(std::string localeIdentifier,
                                            std::vector<std::string> contextualStrings,
                                            std::stop_token stop = {});

    // Stops capture, lets the recognizer finish what it heard and gives the final text (empty when no
    // recognizer was set up), the recognizer's failure, or SpeechCancelled when `cancel` was called
    // while it ran.
    QCoro::Task<SpeechTranscript> finish();

    // Stops capture and abandons recognition at once.
    QCoro::Task<> cancel();

    // The steps below are the service's inner workings; public so that the audio path can be driven
    // and measured directly.

    void consume(const platform::AudioPcmBuffer& buffer) { m_capture.consume(buffer); }
    void stopInput() { m_capture.stopInput(); }
    RestartResult restartInput() { return m_capture.restartInput(); }
    void scheduleRestart(std::chrono::milliseconds delay) { m_capture.scheduleRestart(delay); }

    static std::optional<platform::AudioPcmBuffer> copy(const platform::AudioPcmBuffer& buffer) {
        return SpeechCapture::copy(buffer);
    }
    static std::optional<double> level(const platform::AudioPcmBuffer& buffer) {
        return SpeechCapture::level(buffer);
    }
    static int64_t pendingLimit(double sampleRate) { return SpeechCapture::pendingLimit(sampleRate); }
    static uint32_t outputCapacity(uint32_t frames, double inputRate, double outputRate) {
        return SpeechCapture::outputCapacity(frames, inputRate, outputRate);
    }

    int64_t pendingFrames() const { return m_capture.pendingFrames(); }
    bool isStopped() const { return m_capture.isStopped(); }

private:
    struct TaskOutcome {
        std::string value;
        std::exception_ptr error;
    };
    // A task on a thread of its own, with the stop its work checks.
    struct BackgroundTask {
        QFuture<TaskOutcome> future;
        std::stop_source stop;
    };
    struct ContextDeleter {
        void operator()(QObject* context) const;
    };

    static BackgroundTask startBackgroundTask(std::function<std::string(std::stop_token)> work);
    static std::function<std::optional<std::string>()>
    analyzerJob(platform::SpeechPlatform* speech, std::string localeIdentifier,
                std::vector<std::string> contextualStrings,
                std::shared_ptr<platform::SpeechAnalyzer>& analyzer);
    static std::string collectResults(std::weak_ptr<SpeechService> weak,
                                      std::shared_ptr<platform::TranscriptionResultStream> results,
                                      std::stop_token stop);
    static QCoro::Task<> giveUp(std::weak_ptr<SpeechService> weak);

    void startRecognitionTasks(std::shared_ptr<platform::SpeechAnalyzer> analyzer,
                               std::shared_ptr<platform::AnalyzerInputStream> input);
    void stopRecognitionTasks();
    void clearTasks();
    QCoro::Task<> abandon();
    void postLevel(double level);
    // Runs `work` later on the creating thread.
    void post(std::function<void()> work);
    bool callbacksOpen() const { return m_callbacksOpen.load(); }
    void closeCallbacks() { m_callbacksOpen = false; }

    platform::SpeechPlatform& m_speech;
    SpeechAssetManager& m_assets;
    // Lives on the creating thread; deliveries are queued on it. Declared before the capture, whose
    // audio thread posts to it until the capture is gone.
    std::unique_ptr<QObject, ContextDeleter> m_context;
    std::atomic<bool> m_callbacksOpen = true;
    // Counts the calls of cancel; finish compares it to tell a cancel during its run.
    std::atomic<uint64_t> m_cancels = 0;

    // Guarded by m_lock.
    mutable std::mutex m_lock;
    std::shared_ptr<platform::SpeechAnalyzer> m_analyzer;
    std::optional<BackgroundTask> m_analysisTask;
    std::optional<BackgroundTask> m_resultTask;

    SpeechCapture m_capture;
};

} // namespace quillet
