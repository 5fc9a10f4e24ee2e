#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/AudioConverter.h"
#include "platform/AudioEngine.h"
#include "platform/AudioSystem.h"
#include "platform/SpeechAnalyzer.h"
#include "speech/RestartQueue.h"
#include "speech/SpeechOutcome.h"

namespace quillet {

// The audio half of one recording: it opens the microphone, meters each buffer, holds audio back
// until the recognizer's format is known, then converts every buffer into that format and pushes it
// into the recognizer's input stream. It keeps capture alive across microphone changes with one chain
// of restart attempts on its own serial queue, and reports when it has to give up.
//
// Ownership: a member of SpeechService. The restart attempts run only while the owner handed to
// `startCapture` is alive (they lock it first), so the capture is never destroyed under an attempt
// except by the attempt itself.
//
// Threads: `consume` runs on the engine's audio thread, attempts on the restart queue, everything else
// on the caller's thread. The event handlers are called on those threads and must not block.
//
// Locks: `m_engineLock` (engine start/stop, the tap, the restart counters) is always taken before
// `m_lock` (capture state, pending audio, converter, stream, restart chain); `m_lock` is never held
// while taking `m_engineLock`, and never while calling into the engine.
class SpeechCapture {
public:
    // Outcome of one restart attempt after a microphone configuration change.
    enum class RestartResult { done, retry, giveUp };

    // What the capture reports, on the thread it happens on.
    struct Events {
        std::function<void(double level)> level; // the audio thread, once per buffer
        std::function<void()> gaveUp;            // the restart queue, once
    };

    static constexpr uint32_t kTapBufferSize = 1024;
    static constexpr double kPendingSeconds = 30;
    static constexpr double kLevelGain = 8.0;
    // Converter calls for one captured buffer before it is given up: a converter that neither takes
    // the buffer nor gives output would otherwise hold the audio thread.
    static constexpr int kMaxConvertRounds = 64;
    static constexpr double kLevelCeiling = 1.0;
    static constexpr int64_t kRestartLimit = 8;
    static constexpr int64_t kRetryLimit = 60;
    static constexpr std::chrono::milliseconds kRetryDelay{50};

    SpeechCapture(platform::AudioSystem& audio, Events events, std::shared_ptr<RestartClock> clock);
    ~SpeechCapture();
    SpeechCapture(const SpeechCapture&) = delete;
    SpeechCapture& operator=(const SpeechCapture&) = delete;

    // Opens the microphone. `owner` keeps this capture alive while a restart attempt runs.
    SpeechStep startCapture(std::weak_ptr<void> owner);
    // Stops capture for good and finishes the recognizer's input stream; idempotent.
    void stopInput();

    // The microphone's current format.
    platform::AudioFormat inputFormat();
    // Hands the recognizer's input stream over before the recognizer starts; false once stopped (a
    // stream attached then would never be finished).
    bool attachStream(std::shared_ptr<platform::AnalyzerInputStream> stream);
    // Switches from buffering to streaming: replays the pending audio in capture order into the stream,
    // then converts live buffers as they come. False once stopped.
    bool beginStreaming(const platform::AudioFormat& outputFormat);

    // One captured buffer, on the audio thread.
    void consume(const platform::AudioPcmBuffer& buffer);
    // A configuration-change notification: starts the restart chain unless one is under way.
    void configurationChanged();
    // Posts one restart attempt of the chain.
    void scheduleRestart(std::chrono::milliseconds delay);
    // One restart attempt, on the restart queue.
    RestartResult restartInput();

    static std::optional<platform::AudioPcmBuffer> copy(const platform::AudioPcmBuffer& buffer);
    // The level shown for a buffer: 8 × RMS of channel 0, at most 1; nothing without float data.
    static std::optional<double> level(const platform::AudioPcmBuffer& buffer);
    static int64_t pendingLimit(double sampleRate);
    static uint32_t outputCapacity(uint32_t frames, double inputRate, double outputRate);

    int64_t pendingFrames() const;
    bool isStopped() const;

private:
    // Where the restart chain stands: at most one attempt is queued or running at any time.
    enum class Chain { idle, queued, running, gaveUp };

    void installTap(const platform::AudioFormat& format);
    void removeTapLocked();
    void drainConverter();
    void convertAndYield(const platform::AudioPcmBuffer& buffer);
    void runAttempt();
    void removeObserver();

    platform::AudioSystem& m_audio;
    Events m_events;
    std::unique_ptr<platform::AudioEngine> m_engine;

    // Guarded by m_lock.
    mutable std::mutex m_lock;
    bool m_tapInstalled = false;
    bool m_stopped = false;
    std::optional<int> m_configurationObserver;
    std::weak_ptr<void> m_owner;
    Chain m_chain = Chain::idle;
    bool m_changedDuringAttempt = false;
    std::shared_ptr<platform::AnalyzerInputStream> m_continuation;
    std::vector<platform::AudioPcmBuffer> m_pending;
    int64_t m_pendingFrames = 0;
    std::optional<platform::AudioFormat> m_outputFormat;
    std::unique_ptr<platform::AudioConverter> m_converter;

    // Guarded by m_engineLock.
    std::mutex m_engineLock;
    bool m_engineTap = false;
    std::optional<platform::AudioFormat> m_tapFormat;
    int64_t m_restartCount = 0;
    int64_t m_retryCount = 0;

    // Declared last: destroyed first, so no attempt starts while the fields above go away.
    RestartQueue m_restartQueue;
};

} // namespace quillet
