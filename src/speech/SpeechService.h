#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <QFuture>

#include <qcoro/qcorotask.h>

#include "platform/AudioConverter.h"
#include "platform/AudioEngine.h"
#include "platform/SpeechAnalyzer.h"
#include "speech/RestartQueue.h"
#include "speech/SpeechServiceError.h"

namespace quillet {

class SpeechAssetManager;

// The speech service of one recording: it opens the microphone, meters and buffers what it hears until
// the recognizer is ready, converts the audio to the recognizer's format, collects the live and final
// transcript, and keeps capture alive across microphone changes. One instance per recording
// generation, never restarted once stopped.
//
// Ownership: always held by std::shared_ptr (make it with std::make_shared); the callbacks it posts
// hold it weakly. Destroying it releases the microphone; callers stop it first.
//
// Threads: `startCapture` and the blocking parts of `prepareAnalyzer`, `finish` and `cancel` run on
// background threads; the coroutines themselves resume on the thread that awaits them (the main thread
// in the application). `consume` runs on the audio engine's thread, restarts on the service's own
// serial restart queue. The three callbacks are called on the main thread only.
//
// Locks: `m_engineLock` (engine start/stop, the tap, the restart counters) is always taken before
// `m_lock` (capture state, pending audio, converter, stream); `m_lock` is never held while taking
// `m_engineLock`, and never while calling into the engine.
class SpeechService : public std::enable_shared_from_this<SpeechService> {
public:
    // Outcome of one restart attempt after a microphone configuration change.
    enum class RestartResult { done, retry, giveUp };

    // What the service talks to; the default is the platform's microphone and recognizers.
    struct Environment {
        std::function<std::unique_ptr<platform::AudioEngine>()> makeEngine;
        platform::SpeechPlatform* speech = nullptr;
        SpeechAssetManager* assets = nullptr;
    };

    static constexpr uint32_t kTapBufferSize = 1024;
    static constexpr double kPendingSeconds = 30;
    static constexpr double kLevelGain = 8.0;
    static constexpr double kLevelCeiling = 1.0;
    static constexpr int64_t kRestartLimit = 8;
    static constexpr int64_t kRetryLimit = 60;
    static constexpr std::chrono::milliseconds kRetryDelay{50};

    SpeechService();
    explicit SpeechService(Environment environment);
    ~SpeechService();
    SpeechService(const SpeechService&) = delete;
    SpeechService& operator=(const SpeechService&) = delete;

    // Loads the audio system and the recognizers in the background before the first recording.
    static void prewarm();

    // Assigned by the controller before capture begins; called on the main thread.
    std::function<void(const std::string& text)> onPartialText;
    std::function<void(double level)> onLevel;
    std::function<void()> onInterruption;

    // Opens the microphone. Throws SpeechServiceError::noInput without a usable input,
    // SpeechCancellationError when already capturing or stopped, SpeechPlatformError when the engine
    // does not start.
    void startCapture();

    // Readies the recognizer for `localeIdentifier`, biased towards `contextualStrings`, and replays
    // the audio captured so far into it. Throws SpeechServiceError, SpeechCancellationError (stopped,
    // or `stop` requested) or the platform's SpeechPlatformError.
    QCoro::Task<> prepareAnalyzer(std::string localeIdentifier, std::vector<std::string> contextualStrings,
                                  std::stop_token stop = {});

    // Stops capture, lets the recognizer finish what it heard and returns the final text (empty when no
    // recognizer was set up). Throws the recognizer's failure.
    QCoro::Task<std::string> finish();

    // Stops capture and abandons recognition at once. Never throws; no callback runs after it.
    QCoro::Task<> cancel();

    // The steps below are the service's inner workings; public so that the audio path can be driven
    // and measured directly.

    // One captured buffer, on the audio thread.
    void consume(const platform::AudioPcmBuffer& buffer);
    // Stops capture for good; idempotent.
    void stopInput();
    // One restart attempt, on the restart queue.
    RestartResult restartInput();
    void scheduleRestart(std::chrono::milliseconds delay);

    static std::optional<platform::AudioPcmBuffer> copy(const platform::AudioPcmBuffer& buffer);
    // The level shown for a buffer: 8 × RMS of channel 0, at most 1; nothing without float data.
    static std::optional<double> level(const platform::AudioPcmBuffer& buffer);
    static int64_t pendingLimit(double sampleRate);
    static uint32_t outputCapacity(uint32_t frames, double inputRate, double outputRate);

    int64_t pendingFrames() const;
    bool isStopped() const;

private:
    template <typename T> struct TaskOutcome {
        T value{};
        std::exception_ptr error;
    };
    struct BackgroundTask {
        QFuture<TaskOutcome<std::string>> future;
        std::stop_source stop;
    };

    void installTap(const platform::AudioFormat& format);
    void convertAndYield(const platform::AudioPcmBuffer& buffer);
    void clearTasks();
    void startRecognitionTasks(std::shared_ptr<platform::SpeechAnalyzer> analyzer,
                               std::shared_ptr<platform::AnalyzerInputStream> input);
    static std::function<void()> analyzerJob(platform::SpeechPlatform* speech, std::string localeIdentifier,
                                             std::vector<std::string> contextualStrings,
                                             std::shared_ptr<platform::SpeechAnalyzer>& analyzer);
    void postLevel(double level);
    static BackgroundTask startBackgroundTask(std::function<std::string(std::stop_token)> work);
    static QCoro::Task<> giveUp(std::shared_ptr<SpeechService> self);

    Environment m_environment;
    std::unique_ptr<platform::AudioEngine> m_engine;

    // Guarded by m_lock.
    std::shared_ptr<platform::SpeechAnalyzer> m_analyzer;
    std::shared_ptr<platform::AnalyzerInputStream> m_continuation;
    std::optional<BackgroundTask> m_analysisTask;
    std::optional<BackgroundTask> m_resultTask;
    mutable std::mutex m_lock;
    bool m_tapInstalled = false;
    bool m_stopped = false;
    std::optional<int> m_configurationObserver;

    // Guarded by m_engineLock.
    std::mutex m_engineLock;
    bool m_engineTap = false;
    std::optional<platform::AudioFormat> m_tapFormat;
    int64_t m_restartCount = 0;
    int64_t m_retryCount = 0;
    bool m_gaveUp = false;

    // Guarded by m_lock.
    std::vector<platform::AudioPcmBuffer> m_pending;
    int64_t m_pendingFrames = 0;
    std::optional<platform::AudioFormat> m_outputFormat;
    std::unique_ptr<platform::AudioConverter> m_converter;

    // Declared last: destroyed first, so no restart runs while the fields above go away.
    RestartQueue m_restartQueue;
};

} // namespace quillet
