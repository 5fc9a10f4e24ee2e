#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/AudioFormat.h"

namespace quillet::platform {

// The microphone as the speech service sees it: one input whose current hardware format can be read,
// one tap that receives captured buffers on the engine's audio thread, and a notification when the
// input's configuration changes under a running capture (device switched or removed, format changed,
// audio server lost and back).
//
// Thread-safety: every operation may be called from any thread except the audio thread itself. The tap
// block and the configuration-change handlers run on the audio thread and must only do bounded work;
// they must not call back into the engine.
class AudioEngine {
public:
    using TapBlock = std::function<void(const AudioPcmBuffer&)>;
    using ConfigurationChangeHandler = std::function<void()>;

    virtual ~AudioEngine() = default;

    // The input's current format (bus 0). Not usable (rate 0 or no channels) when there is no input.
    virtual AudioFormat inputFormat() = 0;

    // Installs the one tap: after `start`, buffers of about `bufferSize` frames in `format` reach `block`.
    virtual void installTap(uint32_t bufferSize, AudioFormat format, TapBlock block) = 0;
    // After it returns, the block is not called again.
    virtual void removeTap() = 0;

    virtual void prepare() = 0;
    // The failure's description, or nothing on success.
    virtual std::optional<std::string> start() = 0;
    virtual void stop() = 0;
    virtual bool isRunning() = 0;

    // Registration of a configuration-change handler; the result identifies it for removal.
    virtual int addConfigurationChangeObserver(ConfigurationChangeHandler handler) = 0;
    virtual void removeConfigurationChangeObserver(int registration) = 0;
};

} // namespace quillet::platform
