#include "speech/SpeechCapture.h"

#include <cmath>
#include <cstring>
#include <string>

#include "common/AppIdentity.h"
#include "common/Logging.h"
#include "speech/SpeechServiceError.h"

namespace quillet {

using namespace std::chrono_literals;
using platform::AudioFormat;
using platform::AudioPcmBuffer;

SpeechCapture::SpeechCapture(platform::AudioSystem& audio, Events events, std::shared_ptr<RestartClock> clock)
    : m_audio(audio)
    , m_events(std::move(events))
    , m_engine(audio.makeEngine())
    , m_restartQueue(std::string(kBundleIdentifier) + ".mic-restart", std::move(clock)) {}

SpeechCapture::~SpeechCapture() {
    // The tap block and the observer use `this` without a reference: take them away before any field
    // goes. Both calls wait for a callback that is running.
    m_engine->removeTap();
    if (m_configurationObserver)
        m_engine->removeConfigurationChangeObserver(*m_configurationObserver);
}

// Start and stop ------------------------------------------------------------------------------------

SpeechStep SpeechCapture::startCapture(std::weak_ptr<void> owner) {
    SpeechStep step;
    {
        std::lock_guard engineGuard(m_engineLock);
        const AudioFormat format = m_engine->inputFormat();
        if (!format.isUsable())
            return SpeechFailure{SpeechServiceError::noInput().description()};
        {
            std::lock_guard guard(m_lock);
            if (m_stopped || m_tapInstalled)
                return SpeechCancelled{};
            m_tapInstalled = true;
            m_owner = std::move(owner);
        }
        // `this` is safe in the observer: the destructor removes it before anything else goes. It runs
        // on the audio thread and only enqueues.
        const int registration = m_engine->addConfigurationChangeObserver([this] { configurationChanged(); });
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
            step = SpeechFailure{*error};
    }
    if (!std::holds_alternative<std::monostate>(step)) {
        stopInput();
        return step;
    }
    if (isStopped()) {
        // A cancel raced with the start.
        stopInput();
        return SpeechCancelled{};
    }
    return step;
}

// Called with m_engineLock held.
void SpeechCapture::installTap(const AudioFormat& format) {
    // `this` is safe here: the destructor removes the tap before anything else goes.
    m_engine->installTap(kTapBufferSize, format, [this](const AudioPcmBuffer& buffer) { consume(buffer); });
    m_engineTap = true;
    m_tapFormat = format;
}

// Called with m_engineLock held.
void SpeechCapture::removeTapLocked() {
    if (!m_engineTap)
        return;
    m_engine->removeTap();
    m_engineTap = false;
    m_tapFormat.reset();
}

void SpeechCapture::removeObserver() {
    std::optional<int> observer;
    {
        std::lock_guard guard(m_lock);
        observer = std::exchange(m_configurationObserver, std::nullopt);
    }
    // Outside m_lock: removal waits for the audio thread, which may be waiting for m_lock in consume.
    if (observer)
        m_engine->removeConfigurationChangeObserver(*observer);
}

void SpeechCapture::stopInput() {
    removeObserver();
    {
        std::lock_guard guard(m_lock);
        m_stopped = true;
        m_tapInstalled = false;
        if (m_continuation) {
            drainConverter();
            m_continuation->finish();
            m_continuation.reset();
        }
        m_pending.clear();
        m_pendingFrames = 0;
    }
    std::lock_guard engineGuard(m_engineLock);
    removeTapLocked();
    m_engine->stop();
}

AudioFormat SpeechCapture::inputFormat() {
    std::lock_guard engineGuard(m_engineLock);
    return m_engine->inputFormat();
}

bool SpeechCapture::attachStream(std::shared_ptr<platform::AnalyzerInputStream> stream) {
    std::lock_guard guard(m_lock);
    if (m_stopped)
        return false;
    m_continuation = std::move(stream);
    return true;
}

bool SpeechCapture::beginStreaming(const AudioFormat& outputFormat) {
    std::lock_guard guard(m_lock);
    if (m_stopped)
        return false;
    m_outputFormat = outputFormat;
    for (const AudioPcmBuffer& buffer : m_pending)
        convertAndYield(buffer);
    m_pending.clear();
    m_pendingFrames = 0;
    return true;
}

int64_t SpeechCapture::pendingFrames() const {
    std::lock_guard guard(m_lock);
    return m_pendingFrames;
}

bool SpeechCapture::isStopped() const {
    std::lock_guard guard(m_lock);
    return m_stopped;
}

// The audio thread ----------------------------------------------------------------------------------

void SpeechCapture::consume(const AudioPcmBuffer& buffer) {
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
    if (auto value = level(buffer); value && m_events.level)
        m_events.level(*value);
}

std::optional<double> SpeechCapture::level(const AudioPcmBuffer& buffer) {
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

int64_t SpeechCapture::pendingLimit(double sampleRate) {
    return int64_t(sampleRate * kPendingSeconds);
}

uint32_t SpeechCapture::outputCapacity(uint32_t frames, double inputRate, double outputRate) {
    return uint32_t(std::ceil(double(frames) * outputRate / inputRate)) + 1;
}

std::optional<AudioPcmBuffer> SpeechCapture::copy(const AudioPcmBuffer& source) {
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
void SpeechCapture::convertAndYield(const AudioPcmBuffer& buffer) {
    if (!m_outputFormat)
        return;
    // An empty buffer carries no audio, and a resampler takes an empty input for the end of the stream
    // (a flush), after which it cannot take the next buffer.
    if (buffer.frameLength() == 0)
        return;
    if (!m_converter || !(m_converter->inputFormat() == buffer.format())) {
        // The last milliseconds of the old format come before the first of the new.
        drainConverter();
        m_converter = m_audio.makeConverter(buffer.format(), *m_outputFormat);
        if (!m_converter)
            return;
    }
    const uint32_t capacity =
        outputCapacity(buffer.frameLength(), buffer.format().sampleRate, m_outputFormat->sampleRate);
    // The converter pulls the one input buffer at most once; later pulls say "no data now", so the
    // converter keeps its filter state for the next buffer instead of flushing. A resampler releases
    // its output in blocks, so output held back from earlier buffers may fill the room before the
    // converter pulls this one: it is asked again until it took the buffer and gave all it had.
    bool available = true;
    for (int round = 0; round < kMaxConvertRounds; ++round) {
        auto output = std::make_shared<AudioPcmBuffer>(*m_outputFormat, capacity);
        const auto status =
            m_converter->convert(*output, [&](platform::AudioConverterInputStatus& inputStatus) {
                if (std::exchange(available, false)) {
                    inputStatus = platform::AudioConverterInputStatus::haveData;
                    return &buffer;
                }
                inputStatus = platform::AudioConverterInputStatus::noDataNow;
                return static_cast<const AudioPcmBuffer*>(nullptr);
            });
        if (status != platform::AudioConverterOutputStatus::haveData &&
            status != platform::AudioConverterOutputStatus::inputRanDry)
            return;
        const bool full = output->frameLength() == output->frameCapacity();
        if (output->frameLength() > 0 && m_continuation)
            m_continuation->yield(std::move(output));
        if (!available && !full)
            return;
    }
}

// The resampler's filter still holds the last few milliseconds of the recording (the end of the last
// word) or of the format before a microphone change: they go into the stream before it ends or the
// new format's audio. The converter takes no input after that.
// Called with m_lock held.
void SpeechCapture::drainConverter() {
    if (!m_converter || !m_outputFormat || !m_continuation)
        return;
    for (int round = 0; round < kMaxConvertRounds; ++round) {
        auto output = std::make_shared<AudioPcmBuffer>(*m_outputFormat, kTapBufferSize);
        const auto status =
            m_converter->convert(*output, [](platform::AudioConverterInputStatus& inputStatus) {
                inputStatus = platform::AudioConverterInputStatus::endOfStream;
                return static_cast<const AudioPcmBuffer*>(nullptr);
            });
        if (output->frameLength() > 0)
            m_continuation->yield(std::move(output));
        if (status != platform::AudioConverterOutputStatus::haveData)
            break;
    }
    m_converter.reset();
}

// Microphone change recovery ------------------------------------------------------------------------

void SpeechCapture::configurationChanged() {
    {
        std::lock_guard guard(m_lock);
        // A device change posts a burst of notifications (source gone, default changed, stream moved).
        // They join the chain under way, so the retry budget is spent at the retry delay, not faster.
        switch (m_chain) {
        case Chain::idle:
            m_chain = Chain::queued;
            break;
        case Chain::queued: // the queued attempt reads the input when it runs
        case Chain::gaveUp:
            return;
        case Chain::running: // it may have read the input already: look again after it
            m_changedDuringAttempt = true;
            return;
        }
    }
    m_restartQueue.post(0ms, [this] { runAttempt(); });
}

void SpeechCapture::scheduleRestart(std::chrono::milliseconds delay) {
    {
        std::lock_guard guard(m_lock);
        if (m_chain == Chain::gaveUp)
            return;
        m_chain = Chain::queued;
    }
    // `this` is safe: the queue is destroyed, and its items with it, before the other fields.
    m_restartQueue.post(delay, [this] { runAttempt(); });
}

void SpeechCapture::runAttempt() {
    // Holding the owner keeps this capture alive for the attempt; when it is gone, so is the recording.
    std::shared_ptr<void> owner;
    {
        std::lock_guard guard(m_lock);
        owner = m_owner.lock();
        if (!owner || m_chain == Chain::gaveUp)
            return;
        m_chain = Chain::running;
        m_changedDuringAttempt = false;
    }
    const RestartResult result = restartInput();
    std::optional<std::chrono::milliseconds> next;
    {
        std::lock_guard guard(m_lock);
        switch (result) {
        case RestartResult::done:
            if (m_changedDuringAttempt)
                next = 0ms;
            m_chain = next ? Chain::queued : Chain::idle;
            break;
        case RestartResult::retry:
            next = kRetryDelay;
            m_chain = Chain::queued;
            break;
        case RestartResult::giveUp:
            m_chain = Chain::gaveUp;
            break;
        }
    }
    if (next) {
        m_restartQueue.post(*next, [this] { runAttempt(); });
    } else if (result == RestartResult::giveUp) {
        qCInfo(lcSpeech) << "microphone lost; giving up the recording";
        if (m_events.gaveUp)
            m_events.gaveUp();
    }
    // `owner` goes last: it may be the last reference, and nothing here touches `this` after it.
}

SpeechCapture::RestartResult SpeechCapture::restartInput() {
    std::lock_guard engineGuard(m_engineLock);
    {
        std::lock_guard guard(m_lock);
        if (m_stopped || !m_tapInstalled)
            return RestartResult::done;
    }
    const AudioFormat format = m_engine->inputFormat();
    if (m_engine->isRunning() && m_engineTap && m_tapFormat && *m_tapFormat == format)
        return RestartResult::done;

    auto retryOrGiveUp = [this] {
        if (m_retryCount < kRetryLimit) {
            ++m_retryCount;
            return RestartResult::retry;
        }
        return RestartResult::giveUp;
    };

    if (format.isUsable()) {
        if (m_restartCount > kRestartLimit - 1)
            return RestartResult::giveUp;
        ++m_restartCount;
        m_engine->stop();
        removeTapLocked();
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
        removeTapLocked();
    }
    return retryOrGiveUp();
}

} // namespace quillet
