#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/AudioSystem.h"

namespace quillet::platform {

// The microphone through PulseAudio (AudioEnginePulse) and conversion through libsoxr
// (AudioConverterSoxr). Each engine opens its own connection to `server`.
class AudioSystemPulse final : public AudioSystem {
public:
    // `server`: a PulseAudio server string; empty for the session's default.
    explicit AudioSystemPulse(std::string server = {});

    std::unique_ptr<AudioEngine> makeEngine() override;
    std::unique_ptr<AudioConverter> makeConverter(const AudioFormat& from, const AudioFormat& to) override;
    std::vector<AudioSource> sources() override;
    void setPreferredSource(const std::string& name) override;

    // Whether a PulseAudio (or PipeWire pulse) server answers at `server` within a second or two. Only
    // the server is asked: one without a microphone yet is reachable, since a source may appear later.
    static bool serverReachable(const std::string& server = {});

    // What a recording could capture from at `server` now: no server answering within a second or two,
    // a server without a microphone (the monitor of an output records what the speakers play, not the
    // user, so it does not count), or a microphone. Blocks; any thread.
    enum class Microphone { unreachable, none, present };
    static Microphone findMicrophone(const std::string& server = {});

private:
    std::string m_server;
    std::mutex m_mutex;
    std::string m_preferredSource; // under m_mutex
};

} // namespace quillet::platform
