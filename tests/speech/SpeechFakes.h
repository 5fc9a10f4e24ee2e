#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/AudioEngine.h"
#include "platform/AudioSystem.h"
#include "platform/SpeechAnalyzer.h"
#include "platform/linux/audio/AudioConverterSoxr.h"
#include "speech/RestartQueue.h"
#include "speech/SpeechOutcome.h"

namespace quillet {

// Readable outcomes in test failures.
inline void PrintTo(const SpeechFailure& failure, std::ostream* out) {
    *out << "SpeechFailure{\"" << failure.description << "\"}";
}
inline void PrintTo(const SpeechCancelled&, std::ostream* out) {
    *out << "SpeechCancelled";
}

} // namespace quillet

namespace quillet::test {

// An audio engine the test drives by hand: its input format, whether start fails, the buffers it
// delivers and the configuration changes it posts.
class FakeAudioEngine final : public platform::AudioEngine {
public:
    struct State {
        std::mutex mutex;
        platform::AudioFormat format{48000, 2};
        int startFailures = 0; // the next n starts fail
        int starts = 0;
        bool running = false;
        TapBlock tap;
        std::optional<platform::AudioFormat> tapFormat;
        std::map<int, ConfigurationChangeHandler> observers;
        int nextObserver = 1;
        // Runs after each read of the input format, outside the lock (to hold a reader at that point).
        std::function<void()> onInputFormat;
    };

    explicit FakeAudioEngine(std::shared_ptr<State> state)
        : m_state(std::move(state)) {}

    platform::AudioFormat inputFormat() override {
        platform::AudioFormat format;
        std::function<void()> hook;
        {
            std::lock_guard guard(m_state->mutex);
            format = m_state->format;
            hook = m_state->onInputFormat;
        }
        if (hook)
            hook();
        return format;
    }
    void installTap(uint32_t, platform::AudioFormat format, TapBlock block) override {
        std::lock_guard guard(m_state->mutex);
        m_state->tap = std::move(block);
        m_state->tapFormat = format;
    }
    void removeTap() override {
        std::lock_guard guard(m_state->mutex);
        m_state->tap = nullptr;
        m_state->tapFormat.reset();
    }
    void prepare() override {}
    std::optional<std::string> start() override {
        std::lock_guard guard(m_state->mutex);
        ++m_state->starts;
        if (m_state->startFailures > 0) {
            --m_state->startFailures;
            m_state->running = false;
            return "start failed";
        }
        m_state->running = true;
        return std::nullopt;
    }
    void stop() override {
        std::lock_guard guard(m_state->mutex);
        m_state->running = false;
    }
    bool isRunning() override {
        std::lock_guard guard(m_state->mutex);
        return m_state->running;
    }
    int addConfigurationChangeObserver(ConfigurationChangeHandler handler) override {
        std::lock_guard guard(m_state->mutex);
        const int id = m_state->nextObserver++;
        m_state->observers.emplace(id, std::move(handler));
        return id;
    }
    void removeConfigurationChangeObserver(int registration) override {
        std::lock_guard guard(m_state->mutex);
        m_state->observers.erase(registration);
    }

private:
    std::shared_ptr<State> m_state;
};

// An audio system whose engines the test makes (fake ones over a shared state by default) and whose
// converters are the real libsoxr ones.
class TestAudioSystem final : public platform::AudioSystem {
public:
    using EngineFactory = std::function<std::unique_ptr<platform::AudioEngine>()>;

    explicit TestAudioSystem(EngineFactory makeEngine)
        : m_makeEngine(std::move(makeEngine)) {}
    explicit TestAudioSystem(std::shared_ptr<FakeAudioEngine::State> state)
        : m_makeEngine([state] { return std::make_unique<FakeAudioEngine>(state); }) {}

    std::unique_ptr<platform::AudioEngine> makeEngine() override {
        ++enginesMade;
        return m_makeEngine();
    }
    std::unique_ptr<platform::AudioConverter> makeConverter(const platform::AudioFormat& from,
                                                            const platform::AudioFormat& to) override {
        ++convertersMade;
        return platform::AudioConverterSoxr::create(from, to);
    }

    std::atomic<int> enginesMade = 0;
    std::atomic<int> convertersMade = 0;

private:
    EngineFactory m_makeEngine;
};

// A restart clock that never waits: whenever the queue has nothing due, time jumps to its next item.
// A recovery that takes seconds runs in an instant and its length is read off the clock.
class SimulatedRestartClock final : public RestartClock {
public:
    TimePoint now() override {
        std::lock_guard guard(m_mutex);
        return m_now;
    }
    void waitUntil(std::condition_variable&, std::unique_lock<std::mutex>&, TimePoint due) override {
        std::lock_guard guard(m_mutex);
        m_now = std::max(m_now, due);
    }
    std::chrono::milliseconds elapsedSince(TimePoint start) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(now() - start);
    }

private:
    std::mutex m_mutex;
    TimePoint m_now = std::chrono::steady_clock::now();
};

// Delivers a buffer through the tap, as the audio thread would (the state's lock is held like the
// real engine holds its main-loop lock).
inline bool deliver(FakeAudioEngine::State& state, const platform::AudioPcmBuffer& buffer) {
    std::lock_guard guard(state.mutex);
    if (!state.tap)
        return false;
    state.tap(buffer);
    return true;
}

// Posts `count` configuration changes to every observer at once, as a device change does (source gone,
// default changed, stream moved). The state's lock is held throughout, as the real engine holds its
// main-loop lock, so an attempt that reads the input waits until the whole burst is in.
inline void postConfigurationChange(FakeAudioEngine::State& state, int count = 1) {
    std::lock_guard guard(state.mutex);
    for (int i = 0; i < count; ++i)
        for (auto& [id, handler] : state.observers)
            handler();
}

// The final text of a finish that ended with one; nothing for a failure, a cancel or a finish that
// did not end.
inline std::optional<std::string> transcriptText(const std::optional<SpeechTranscript>& transcript) {
    if (!transcript)
        return std::nullopt;
    if (const auto* text = std::get_if<std::string>(&*transcript))
        return *text;
    return std::nullopt;
}

inline platform::AudioPcmBuffer constantBuffer(platform::AudioFormat format, uint32_t frames, float value) {
    platform::AudioPcmBuffer buffer(format, frames);
    buffer.setFrameLength(frames);
    for (uint32_t c = 0; c < format.channelCount; ++c)
        std::fill(buffer.floatChannelData(c), buffer.floatChannelData(c) + frames, value);
    return buffer;
}

// A recognizer whose results the test scripts: `script` is replayed while audio arrives (one result
// after each input buffer), `finalResults` once the input has ended. It records what it received.
class FakeAnalyzer final : public platform::SpeechAnalyzer {
public:
    struct Record {
        std::mutex mutex;
        std::vector<std::string> context;
        std::vector<float> audio; // channel 0 of everything received
        int buffers = 0;
        int emptyBuffers = 0;
        bool started = false;
        bool cancelled = false;
    };

    std::vector<platform::TranscriptionResult> script;
    std::vector<platform::TranscriptionResult> finalResults;
    std::shared_ptr<Record> record = std::make_shared<Record>();
    std::function<void()> onPrepare; // runs inside prepareToAnalyze (to make preparation slow)
    std::optional<platform::AudioFormat> format = platform::AudioFormat{16000, 1};

    void setContext(const std::vector<std::string>& strings) override {
        std::lock_guard guard(record->mutex);
        record->context = strings;
    }
    std::optional<platform::AudioFormat> bestAvailableAudioFormat(const platform::AudioFormat&) override {
        return format;
    }
    void prepareToAnalyze(const platform::AudioFormat&) override {
        if (onPrepare)
            onPrepare();
    }
    void start(std::shared_ptr<platform::AnalyzerInputStream> input) override {
        {
            std::lock_guard guard(m_mutex);
            m_running = true;
            m_input = input;
            std::lock_guard r(record->mutex);
            record->started = true;
        }
        std::size_t next = 0;
        while (auto buffer = input->next()) {
            {
                std::lock_guard guard(record->mutex);
                ++record->buffers;
                if (buffer->frameLength() == 0)
                    ++record->emptyBuffers;
                if (const float* plane = buffer->floatChannelData(0))
                    record->audio.insert(record->audio.end(), plane, plane + buffer->frameLength());
            }
            if (next < script.size())
                m_results->publish(script[next++]);
        }
        if (!input->isCancelled()) {
            for (; next < script.size(); ++next)
                m_results->publish(script[next]);
            for (const auto& result : finalResults)
                m_results->publish(result);
        }
        m_results->finish();
        std::lock_guard guard(m_mutex);
        m_running = false;
        m_changed.notify_all();
    }
    std::shared_ptr<platform::TranscriptionResultStream> results() override { return m_results; }
    void finalizeAndFinishThroughEndOfInput() override {
        std::unique_lock guard(m_mutex);
        m_changed.wait(guard, [&] { return !m_running; });
    }
    void cancelAndFinishNow() override {
        std::shared_ptr<platform::AnalyzerInputStream> input;
        {
            std::lock_guard guard(m_mutex);
            input = m_input;
            std::lock_guard r(record->mutex);
            record->cancelled = true;
        }
        if (input)
            input->cancel();
        m_results->finish();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_running = false;
    std::shared_ptr<platform::AnalyzerInputStream> m_input;
    std::shared_ptr<platform::TranscriptionResultStream> m_results =
        std::make_shared<platform::TranscriptionResultStream>();
};

// A platform that hands out analyzers built by the test and counts the asset checks.
class FakeSpeechPlatform final : public platform::SpeechPlatform {
public:
    std::function<std::unique_ptr<platform::SpeechAnalyzer>()> makeAnalyzerFunction = [] {
        return std::make_unique<FakeAnalyzer>();
    };
    std::optional<std::string> assetFailure;
    std::atomic<int> assetChecks = 0;
    // The recognizer the platform says it uses (the default choice when unset), and its quick re-check.
    std::optional<platform::SpeechRecognizerChoice> choice;
    std::optional<std::string> readinessFailure;
    std::atomic<int> readinessChecks = 0;

    void checkAssets(const std::string&) override {
        ++assetChecks;
        if (assetFailure)
            throw platform::SpeechPlatformError(*assetFailure);
    }
    platform::SpeechRecognizerChoice recognizerChoice(const std::string& localeIdentifier) override {
        return choice.value_or(platform::defaultSpeechRecognizerChoice(localeIdentifier));
    }
    void checkStillReady(const std::string&) override {
        ++readinessChecks;
        if (readinessFailure)
            throw platform::SpeechPlatformError(*readinessFailure);
    }
    std::unique_ptr<platform::SpeechAnalyzer> makeAnalyzer(const std::string&) override {
        return makeAnalyzerFunction();
    }
    void prewarm(const std::string& localeIdentifier) override {
        std::lock_guard guard(m_mutex);
        m_prewarmed.push_back(localeIdentifier);
    }
    std::vector<std::string> prewarmed() {
        std::lock_guard guard(m_mutex);
        return m_prewarmed;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_prewarmed;
};

} // namespace quillet::test
