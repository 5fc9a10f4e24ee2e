#include "platform/linux/audio/AudioSystemPulse.h"

#include <chrono>

#include <pulse/pulseaudio.h>

#include "platform/linux/audio/AudioConverterSoxr.h"
#include "platform/linux/audio/AudioEnginePulse.h"

namespace quillet::platform {

AudioSystemPulse::AudioSystemPulse(std::string server)
    : m_server(std::move(server)) {}

std::unique_ptr<AudioEngine> AudioSystemPulse::makeEngine() {
    return std::make_unique<AudioEnginePulse>(m_server);
}

std::unique_ptr<AudioConverter> AudioSystemPulse::makeConverter(const AudioFormat& from,
                                                                const AudioFormat& to) {
    return AudioConverterSoxr::create(from, to);
}

bool AudioSystemPulse::serverReachable(const std::string& server) {
    // A plain main loop on this thread, iterated until the connection is ready or has failed: no
    // server fails at once (no autospawn), a hung one is given up after the deadline.
    constexpr auto deadline = std::chrono::seconds(2);
    pa_mainloop* loop = pa_mainloop_new();
    if (!loop) {
        return false;
    }
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Quillet");
    bool reachable = false;
    if (context && pa_context_connect(context, server.empty() ? nullptr : server.c_str(),
                                      PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < deadline) {
            const pa_context_state_t state = pa_context_get_state(context);
            if (state == PA_CONTEXT_READY) {
                reachable = true;
                break;
            }
            if (!PA_CONTEXT_IS_GOOD(state)) {
                break;
            }
            // Wakes at least every 100 ms to look at the clock.
            if (pa_mainloop_prepare(loop, 100'000) < 0 || pa_mainloop_poll(loop) < 0 ||
                pa_mainloop_dispatch(loop) < 0) {
                break;
            }
        }
        pa_context_disconnect(context);
    }
    if (context) {
        pa_context_unref(context);
    }
    pa_mainloop_free(loop);
    return reachable;
}

} // namespace quillet::platform
