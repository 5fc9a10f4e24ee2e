#pragma once

#include <functional>
#include <memory>

#include "platform/AudioFormat.h"

namespace quillet::platform {

// What an input block answers when the converter asks it for audio.
enum class AudioConverterInputStatus { haveData = 0, noDataNow = 1, endOfStream = 2 };

// What one conversion produced.
enum class AudioConverterOutputStatus { haveData = 0, inputRanDry = 1, endOfStream = 2, error = 3 };

// A streaming sample-rate and channel converter between two formats. Its filter state is kept between
// conversions, so consecutive buffers of one stream join without clicks; it is flushed only when the
// input block reports the end of the stream. Not thread-safe: one owner at a time.
class AudioConverter {
public:
    // Gives the next input buffer (or nullptr) and sets the status.
    using InputBlock = std::function<const AudioPcmBuffer*(AudioConverterInputStatus& status)>;

    virtual ~AudioConverter() = default;

    virtual const AudioFormat& inputFormat() const = 0;
    virtual const AudioFormat& outputFormat() const = 0;
    // Fills `output` (up to its capacity; its frame length says how much) from what `input` provides.
    virtual AudioConverterOutputStatus convert(AudioPcmBuffer& output, const InputBlock& input) = 0;
};

} // namespace quillet::platform
