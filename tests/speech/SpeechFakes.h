#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/AudioEngine.h"
#include "platform/SpeechAnalyzer.h"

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
    };

    explicit FakeAudioEngine(std::shared_ptr<State> state)
        : m_state(std::move(state)) {}

    platform::AudioFormat inputFormat() override {
        std::lock_guard guard(m_state->mutex);
        return m_state->format;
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

// Delivers a buffer through the tap, as the audio thread would (the state's lock is held like the
// real engine holds its main-loop lock).
inline bool deliver(FakeAudioEngine::State& state, const platform::AudioPcmBuffer& buffer) {
    std::lock_guard guard(state.mutex);
    if (!state.tap)
        return false;
    state.tap(buffer);
    return true;
}

// Posts a configuration change to every observer.
inline void postConfigurationChange(FakeAudioEngine::State& state) {
    std::lock_guard guard(state.mutex);
    for (auto& [id, handler] : state.observers)
        handler();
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

    void checkAssets(const std::string&) override {
        ++assetChecks;
        if (assetFailure)
            throw platform::SpeechPlatformError(*assetFailure);
    }
    std::unique_ptr<platform::SpeechAnalyzer> makeAnalyzer(const std::string&) override {
        return makeAnalyzerFunction();
    }
};

} // namespace quillet::test
