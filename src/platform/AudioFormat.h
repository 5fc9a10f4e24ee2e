#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace quillet::platform {

// The shape of audio the engine, the converter and the recognizers exchange: 32-bit float samples, one
// plane per channel. Only the rate and the channel count vary.
struct AudioFormat {
    double sampleRate = 0;
    uint32_t channelCount = 0;

    // A microphone format that can carry audio at all.
    bool isUsable() const { return sampleRate > 0 && channelCount > 0; }
    friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

// A buffer of PCM audio in one AudioFormat: `frameCapacity` frames are allocated per channel, the first
// `frameLength` of them are valid. Owned by whoever holds it; copying it is explicit (`copy()` of the
// speech service, or the copy constructor).
class AudioPcmBuffer {
public:
    AudioPcmBuffer(AudioFormat format, uint32_t frameCapacity);

    const AudioFormat& format() const { return m_format; }
    uint32_t frameCapacity() const { return m_frameCapacity; }
    uint32_t frameLength() const { return m_frameLength; }
    // Clamped to the capacity.
    void setFrameLength(uint32_t frames);

    // One plane of `frameCapacity` samples per channel; nullptr for a channel that does not exist.
    float* floatChannelData(uint32_t channel);
    const float* floatChannelData(uint32_t channel) const;
    // Bytes allocated for one channel plane (the capacity, not the valid length).
    std::size_t byteSizePerChannel() const { return std::size_t(m_frameCapacity) * sizeof(float); }

private:
    AudioFormat m_format;
    uint32_t m_frameCapacity;
    uint32_t m_frameLength = 0;
    std::vector<std::vector<float>> m_planes;
};

using AudioPcmBufferPtr = std::shared_ptr<AudioPcmBuffer>;

} // namespace quillet::platform
