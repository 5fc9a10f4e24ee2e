#include "platform/linux/audio/AudioSystemPulse.h"

#include <chrono>

#include <pulse/pulseaudio.h>

#include "platform/linux/audio/AudioConverterSoxr.h"
#include "platform/linux/audio/AudioEnginePulse.h"

namespace quillet::platform {

AudioSystemPulse::AudioSystemPulse(std::string server)
    : m_server(std::move(server)) {}

std::unique_ptr<AudioEngine> AudioSystemPulse::makeEngine() {
    std::lock_guard lock(m_mutex);
    return std::make_unique<AudioEnginePulse>(m_server, m_preferredSource);
}

void AudioSystemPulse::setPreferredSource(const std::string& name) {
    std::lock_guard lock(m_mutex);
    m_preferredSource = name;
}

std::unique_ptr<AudioConverter> AudioSystemPulse::makeConverter(const AudioFormat& from,
                                                                const AudioFormat& to) {
    return AudioConverterSoxr::create(from, to);
}

namespace {

// Connects to `server` with a plain main loop on this thread, iterated until the connection is ready or
// has failed (no server fails at once: no autospawn; a hung one is given up after the deadline), then
// runs `query` on the ready context, iterating the loop until it says it is done or the deadline
// passes. False when no connection was made, or the query did not finish in time.
template <typename Query> bool withServer(const std::string& server, Query query) {
    constexpr auto deadline = std::chrono::seconds(2);
    pa_mainloop* loop = pa_mainloop_new();
    if (!loop) {
        return false;
    }
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Quillet");
    bool finished = false;
    if (context && pa_context_connect(context, server.empty() ? nullptr : server.c_str(),
                                      PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < deadline) {
            const pa_context_state_t state = pa_context_get_state(context);
            if (!PA_CONTEXT_IS_GOOD(state)) {
                break;
            }
            if (state == PA_CONTEXT_READY && query(context)) {
                finished = true;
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
    return finished;
}

} // namespace

bool AudioSystemPulse::serverReachable(const std::string& server) {
    return withServer(server, [](pa_context*) { return true; });
}

AudioSystemPulse::Microphone AudioSystemPulse::findMicrophone(const std::string& server) {
    struct Listing {
        bool requested = false;
        bool done = false;
        bool microphone = false;
    } listing;
    auto onSource = [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
        auto* l = static_cast<Listing*>(userdata);
        if (eol != 0) {
            l->done = true;
        } else if (info && info->monitor_of_sink == PA_INVALID_INDEX) {
            l->microphone = true;
        }
    };
    const bool answered = withServer(server, [&](pa_context* context) {
        if (!listing.requested) {
            listing.requested = true;
            // The context keeps the operation until it ends, or until the disconnect cancels it.
            if (pa_operation* operation = pa_context_get_source_info_list(context, onSource, &listing)) {
                pa_operation_unref(operation);
            } else {
                listing.done = true; // refused: the server answered, with nothing
            }
        }
        return listing.done;
    });
    if (!answered) {
        return Microphone::unreachable;
    }
    return listing.microphone ? Microphone::present : Microphone::none;
}

std::vector<AudioSource> AudioSystemPulse::sources() {
    struct Listing {
        bool requested = false;
        bool done = false;
        std::vector<AudioSource> sources;
    } listing;
    auto onSource = [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
        auto* l = static_cast<Listing*>(userdata);
        if (eol != 0) {
            l->done = true;
        } else if (info && info->name && info->monitor_of_sink == PA_INVALID_INDEX) {
            l->sources.push_back({info->name, info->description ? info->description : info->name});
        }
    };
    const bool answered = withServer(m_server, [&](pa_context* context) {
        if (!listing.requested) {
            listing.requested = true;
            if (pa_operation* operation = pa_context_get_source_info_list(context, onSource, &listing)) {
                pa_operation_unref(operation);
            } else {
                listing.done = true;
            }
        }
        return listing.done;
    });
    return answered ? listing.sources : std::vector<AudioSource>{};
}

} // namespace quillet::platform
