#pragma once

#include <memory>
#include <vector>

#include "platform/AudioConverter.h"

namespace quillet::platform {

// Streaming conversion with libsoxr: the channels are mixed to the target count first (down-mix by
// averaging, up-mix by repeating), then resampled. The resampler keeps its filter state between calls
// and is flushed only at the end of the stream.
class AudioConverterSoxr final : public AudioConverter {
public:
    // Nothing when libsoxr refuses the pair of formats.
    static std::unique_ptr<AudioConverterSoxr> create(const AudioFormat& from, const AudioFormat& to);
    ~AudioConverterSoxr() override;

    const AudioFormat& inputFormat() const override { return m_from; }
    const AudioFormat& outputFormat() const override { return m_to; }
    AudioConverterOutputStatus convert(AudioPcmBuffer& output, const InputBlock& input) override;

private:
    struct Impl;
    AudioConverterSoxr(const AudioFormat& from, const AudioFormat& to, std::unique_ptr<Impl> impl);

    AudioFormat m_from;
    AudioFormat m_to;
    std::unique_ptr<Impl> d;
};

} // namespace quillet::platform
