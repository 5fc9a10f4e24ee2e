#pragma once

#include <memory>
#include <string>

#include "platform/AudioEngine.h"

namespace quillet::platform {

// The microphone over the PulseAudio client API (also PipeWire's pulse server). A threaded main loop
// owns the connection; its thread is the audio thread: the record stream's read callback, and with it
// the tap block, runs there, as do the configuration-change handlers.
//
// The record stream names no device, so the server routes it to the default source and moves it when
// the default changes. A configuration change is: the default source changed, a source appeared or was
// removed, the stream was moved or killed, or the connection to the server was lost or came back. A
// lost connection is re-established every 200 ms until the server answers again.
class AudioEnginePulse final : public AudioEngine {
public:
    // `server`: a PulseAudio server string ("unix:/run/.../native"); empty for the session's default
    // (PULSE_SERVER or the per-user server). `preferredSource`: the microphone the user chose, by
    // name; recorded from while it is there, the default otherwise.
    explicit AudioEnginePulse(std::string server = {}, std::string preferredSource = {});
    ~AudioEnginePulse() override;

    AudioFormat inputFormat() override;
    void installTap(uint32_t bufferSize, AudioFormat format, TapBlock block) override;
    void removeTap() override;
    void prepare() override;
    std::optional<std::string> start() override;
    void stop() override;
    bool isRunning() override;
    int addConfigurationChangeObserver(ConfigurationChangeHandler handler) override;
    void removeConfigurationChangeObserver(int registration) override;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace quillet::platform
