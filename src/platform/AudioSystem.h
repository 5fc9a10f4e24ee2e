#pragma once

#include <memory>

#include "platform/AudioConverter.h"
#include "platform/AudioEngine.h"

namespace quillet::platform {

// Makes the audio objects of one recording: each recording opens its own engine on the microphone and
// its own converter to the recognizer's format. Thread-safe; the objects it makes have one owner each.
class AudioSystem {
public:
    virtual ~AudioSystem() = default;

    virtual std::unique_ptr<AudioEngine> makeEngine() = 0;
    // Nothing when the pair of formats cannot be converted.
    virtual std::unique_ptr<AudioConverter> makeConverter(const AudioFormat& from, const AudioFormat& to) = 0;
};

} // namespace quillet::platform
