#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/AudioConverter.h"
#include "platform/AudioEngine.h"

namespace quillet::platform {

// A microphone of the audio system: its stable name and the description a person reads.
struct AudioSource {
    std::string name;
    std::string description;
    bool operator==(const AudioSource&) const = default;
};

// Makes the audio objects of one recording: each recording opens its own engine on the microphone and
// its own converter to the recognizer's format. Thread-safe; the objects it makes have one owner each.
class AudioSystem {
public:
    virtual ~AudioSystem() = default;

    virtual std::unique_ptr<AudioEngine> makeEngine() = 0;
    // Nothing when the pair of formats cannot be converted.
    virtual std::unique_ptr<AudioConverter> makeConverter(const AudioFormat& from, const AudioFormat& to) = 0;
    // The microphones there are now (outputs' monitors are not among them). Blocks briefly.
    virtual std::vector<AudioSource> sources() { return {}; }
    // The microphone later engines record from, by name; empty, or a name that is not there when a
    // recording starts, for the system's default.
    virtual void setPreferredSource(const std::string& name) { (void)name; }
};

} // namespace quillet::platform
