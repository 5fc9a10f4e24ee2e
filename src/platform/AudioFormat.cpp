#include "platform/AudioFormat.h"

#include <algorithm>

namespace quillet::platform {

// A plane is never empty, so that a zero-length buffer still has channel data to point at.
AudioPcmBuffer::AudioPcmBuffer(AudioFormat format, uint32_t frameCapacity)
    : m_format(format)
    , m_frameCapacity(frameCapacity)
    , m_planes(format.channelCount, std::vector<float>(std::max<uint32_t>(frameCapacity, 1))) {}

void AudioPcmBuffer::setFrameLength(uint32_t frames) {
    m_frameLength = std::min(frames, m_frameCapacity);
}

float* AudioPcmBuffer::floatChannelData(uint32_t channel) {
    return channel < m_planes.size() ? m_planes[channel].data() : nullptr;
}

const float* AudioPcmBuffer::floatChannelData(uint32_t channel) const {
    return channel < m_planes.size() ? m_planes[channel].data() : nullptr;
}

} // namespace quillet::platform
