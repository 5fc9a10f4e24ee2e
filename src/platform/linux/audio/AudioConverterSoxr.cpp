#include "platform/linux/audio/AudioConverterSoxr.h"

#include <algorithm>

#include <soxr.h>

namespace quillet::platform {

struct AudioConverterSoxr::Impl {
    soxr_t soxr = nullptr; // nullptr when the rates are equal: then only the channels are mixed
    bool ended = false;
    std::vector<float> mixed;       // interleaved input at the target channel count
    std::vector<float> interleaved; // interleaved output
    std::vector<float> backlog;     // interleaved output that did not fit the caller's buffer

    ~Impl() {
        if (soxr)
            soxr_delete(soxr);
    }
};

std::unique_ptr<AudioConverterSoxr> AudioConverterSoxr::create(const AudioFormat& from,
                                                               const AudioFormat& to) {
    if (!from.isUsable() || !to.isUsable())
        return nullptr;
    auto impl = std::make_unique<Impl>();
    if (from.sampleRate != to.sampleRate) {
        soxr_error_t error = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        // Medium quality: far above what speech recognition can tell apart, at a third of the cost of HQ.
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_MQ, 0);
        // The resampler gets the target channel count because mixing happens before it runs.
        impl->soxr =
            soxr_create(from.sampleRate, to.sampleRate, to.channelCount, &error, &io, &quality, nullptr);
        // Returning here drops impl, whose destructor deletes a resampler that was created despite
        // an error.
        if (error || !impl->soxr)
            return nullptr;
    }
    return std::unique_ptr<AudioConverterSoxr>(new AudioConverterSoxr(from, to, std::move(impl)));
}

AudioConverterSoxr::AudioConverterSoxr(const AudioFormat& from, const AudioFormat& to,
                                       std::unique_ptr<Impl> impl)
    : m_from(from)
    , m_to(to)
    , d(std::move(impl)) {}

AudioConverterSoxr::~AudioConverterSoxr() = default;

AudioConverterOutputStatus AudioConverterSoxr::convert(AudioPcmBuffer& output, const InputBlock& input) {
    if (!(output.format() == m_to))
        return AudioConverterOutputStatus::error;
    const uint32_t outChannels = m_to.channelCount;
    const uint32_t capacity = output.frameCapacity();
    uint32_t written = 0;

    auto emit = [&](const float* interleaved, std::size_t frames) {
        const std::size_t take = std::min<std::size_t>(frames, capacity - written);
        for (uint32_t c = 0; c < outChannels; ++c) {
            float* plane = output.floatChannelData(c);
            for (std::size_t f = 0; f < take; ++f)
                plane[written + f] = interleaved[f * outChannels + c];
        }
        written += uint32_t(take);
        d->backlog.insert(d->backlog.end(), interleaved + take * outChannels,
                          interleaved + frames * outChannels);
    };

    // Output left over from an earlier call comes first, so nothing is reordered.
    if (!d->backlog.empty()) {
        std::vector<float> pending;
        pending.swap(d->backlog);
        emit(pending.data(), pending.size() / outChannels);
    }

    bool endOfStream = d->ended;
    while (written < capacity && !endOfStream) {
        AudioConverterInputStatus status = AudioConverterInputStatus::noDataNow;
        const AudioPcmBuffer* buffer = input(status);
        if (status == AudioConverterInputStatus::endOfStream) {
            endOfStream = true;
            d->ended = true;
            if (d->soxr) {
                // Drain the filter's tail.
                d->interleaved.resize(std::size_t(std::max<uint32_t>(capacity, 1024)) * outChannels);
                for (;;) {
                    std::size_t produced = 0;
                    soxr_process(d->soxr, nullptr, 0, nullptr, d->interleaved.data(),
                                 d->interleaved.size() / outChannels, &produced);
                    if (produced == 0)
                        break;
                    emit(d->interleaved.data(), produced);
                }
            }
            break;
        }
        if (status != AudioConverterInputStatus::haveData || !buffer)
            break;
        if (!(buffer->format() == m_from))
            return AudioConverterOutputStatus::error;

        const uint32_t frames = buffer->frameLength();
        // soxr_process takes a null input for the end of the stream and flushes; after that the next
        // buffer crashes inside it. An empty buffer has nothing to convert.
        if (frames == 0)
            continue;
        const uint32_t inChannels = m_from.channelCount;
        d->mixed.resize(std::size_t(frames) * outChannels);
        if (outChannels == 1 && inChannels > 1) {
            const float scale = 1.0f / float(inChannels);
            for (uint32_t f = 0; f < frames; ++f) {
                float sum = 0;
                for (uint32_t c = 0; c < inChannels; ++c)
                    sum += buffer->floatChannelData(c)[f];
                d->mixed[f] = sum * scale;
            }
        } else {
            for (uint32_t c = 0; c < outChannels; ++c) {
                const float* plane = buffer->floatChannelData(c % inChannels);
                for (uint32_t f = 0; f < frames; ++f)
                    d->mixed[std::size_t(f) * outChannels + c] = plane[f];
            }
        }

        if (!d->soxr) {
            emit(d->mixed.data(), frames);
            continue;
        }
        // soxr takes only as much input as it can turn into output in the room given, and the filter
        // releases its output in blocks larger than one small buffer's worth: the rest of the input is
        // offered again until all of it is taken (ignoring it lost a fifth of an 8 kHz source's audio
        // in 10 ms buffers).
        const std::size_t room = std::size_t(double(frames) * m_to.sampleRate / m_from.sampleRate) + 1024;
        d->interleaved.resize(room * outChannels);
        std::size_t taken = 0;
        while (taken < frames) {
            std::size_t consumed = 0;
            std::size_t produced = 0;
            if (soxr_process(d->soxr, d->mixed.data() + taken * outChannels, frames - taken, &consumed,
                             d->interleaved.data(), room, &produced))
                return AudioConverterOutputStatus::error;
            emit(d->interleaved.data(), produced);
            taken += consumed;
            if (consumed == 0 && produced == 0)
                return AudioConverterOutputStatus::error;
        }
    }

    output.setFrameLength(written);
    if (endOfStream && d->backlog.empty())
        return written > 0 ? AudioConverterOutputStatus::haveData : AudioConverterOutputStatus::endOfStream;
    return written > 0 ? AudioConverterOutputStatus::haveData : AudioConverterOutputStatus::inputRanDry;
}

} // namespace quillet::platform
