/*
 * Records a microphone through PulseAudio and hands the samples, split into one plane per channel,
 * to a tap block. Public methods lock the threaded main loop, change or query the shared Impl
 * state and unlock; where they need an answer from the server they wait on the loop, which gives
 * up the lock until a callback signals. The tap's format has to be installed before start(), which
 * opens the stream with it. Losing the connection releases the stream and arms a timer that
 * connects again, but recording resumes only with another start().
 */
#include "platform/linux/audio/AudioEnginePulse.h"

#include <algorithm>
#include <map>
#include <vector>

#include <pulse/pulseaudio.h>

#include <QLoggingCategory>

#include "common/Logging.h"

namespace quillet::platform {

namespace {

// In microseconds, the unit pa_timeval_add takes: 200 * 1000 = 200,000.
constexpr pa_usec_t kReconnectDelay = 200 * PA_USEC_PER_MSEC;
// The longest buffer the stream delivers, whatever the tap asks for: keeps the first buffer early.
constexpr double kMaximumFragmentSeconds = 0.025;

} // namespace

// Every field is guarded by the threaded main loop's lock; the callbacks run with it held.
struct AudioEnginePulse::Impl {
    std::string server;
    // Created in the constructor and freed last in the destructor; the context, the stream and the
    // timer all depend on it.
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    // Both flags are false while a connection attempt is under way; the constructor waits for
    // either one to become true.
    bool contextReady = false;
    bool contextFailed = false;
    bool shuttingDown = false;
    pa_time_event* reconnectTimer = nullptr;
    // The name the server last reported. Empty until the first answer, so that learning the name
    // is not mistaken for a change.
    std::string defaultSource;
    std::string preferredSource; // set once, before the loop runs

    // Set from start() until stop(), a failed start or the loss of the connection. A stream killed
    // by the server stays here until one of these releases it.
    pa_stream* stream = nullptr;
    TapBlock tap;
    // The format the stream is opened with and onRead unpacks by; the server converts from the
    // source's own format.
    AudioFormat tapFormat;
    uint32_t tapBufferSize = 1024;

    std::map<int, ConfigurationChangeHandler> observers;
    // Counts up only, so the number of a removed observer is not handed to a later one.
    int nextObserver = 1;

    // The source a record stream names: empty to follow the server's default, or the microphone chosen
    // in its place while the default is a monitor. `streamSource` is what the running stream was
    // connected with; `loggedChoice` keeps the log to one line per new situation.
    std::string streamSource;
    std::string loggedChoice;

    // Handlers run on the loop thread with the lock held. They must not call the engine's own
    // methods, because pa_threaded_mainloop_lock may not be called from that thread.
    void notify() {
        for (auto& [id, handler] : observers)
            handler();
    }

    // Connection -----------------------------------------------------------------------------------

    void connect() {
        contextReady = false;
        contextFailed = false;
        context = pa_context_new(pa_threaded_mainloop_get_api(loop), "Quillet");
        pa_context_set_state_callback(context, &Impl::onContextState, this);
        pa_context_set_subscribe_callback(context, &Impl::onSubscription, this);
        // Without autospawn a missing server makes the attempt fail instead of launching one. An
        // immediate failure goes the same way as a later one, so the timer is armed in both cases.
        if (pa_context_connect(context, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                               nullptr) < 0)
            contextLost();
    }

    // Releases everything tied to the connection and schedules the next attempt. Each pointer is
    // checked and cleared, so a second call for the same failure finds nothing to release and arms
    // no second timer.
    void contextLost() {
        // Remembered before the flag is cleared: observers hear of the loss of a working
        // connection once, not of every failed retry after it.
        const bool wasReady = contextReady;
        contextReady = false;
        contextFailed = true;
        if (stream) {
            // The stream died with its context; stop() must not touch it again.
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_set_moved_callback(stream, nullptr, nullptr);
            pa_stream_unref(stream);
            stream = nullptr;
        }
        if (context) {
            // Disconnecting moves the context to the terminated state; with the callback still
            // set, onContextState would enter this method again.
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_set_subscribe_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
            context = nullptr;
        }
        // Wakes whoever waits in the constructor, start() or waitFor(), which then see the failed
        // flag, the missing stream or the cancelled operation.
        pa_threaded_mainloop_signal(loop, 0);
        // The destructor also comes through here; a new timer would outlive the loop's last run.
        if (shuttingDown)
            return;
        if (!reconnectTimer) {
            pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
            struct timeval when;
            // The timer takes an absolute time of day, not a delay: at 12.900 s it is set for
            // 13.100 s.
            pa_gettimeofday(&when);
            pa_timeval_add(&when, kReconnectDelay);
            reconnectTimer = api->time_new(api, &when, &Impl::onReconnectTimer, this);
        }
        if (wasReady) {
            qCInfo(lcAudio) << "audio server connection lost";
            notify();
        }
    }

    static void onReconnectTimer(pa_mainloop_api* api, pa_time_event* event, const struct timeval*,
                                 void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        // A time event fires once. Freeing it and clearing the pointer lets contextLost() arm a
        // new one if this attempt fails too.
        api->time_free(event);
        self->reconnectTimer = nullptr;
        if (!self->shuttingDown)
            self->connect();
    }

    static void onContextState(pa_context* context, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY: {
            const bool reconnected = self->contextFailed;
            self->contextReady = true;
            self->contextFailed = false;
            // Subscriptions belong to a context, so each new connection subscribes again. Dropping
            // the reference at once does not cancel the request; nobody waits for its result.
            pa_operation_unref(pa_context_subscribe(
                context, pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER),
                nullptr, nullptr));
            // The default source may have changed while there was no connection, so its name is
            // asked for again.
            pa_operation_unref(pa_context_get_server_info(context, &Impl::onServerInfo, self));
            pa_threaded_mainloop_signal(self->loop, 0);
            if (reconnected) {
                qCInfo(lcAudio) << "audio server connection restored";
                self->notify();
            }
            break;
        }
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            self->contextLost();
            break;
        // The steps between connecting and ready need no action.
        default:
            break;
        }
    }

    static void onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        // Signalling first is fine: the waiting thread cannot continue until this callback has
        // returned and the loop gives up the lock.
        pa_threaded_mainloop_signal(self->loop, 0);
        // A failed query or a server without a default source reads as an empty name.
        const std::string source = info && info->default_source_name ? info->default_source_name : "";
        if (source != self->defaultSource) {
            // Going from "a" to "b" or to an empty name notifies; going from empty to "a" does
            // not.
            const bool known = !self->defaultSource.empty();
            self->defaultSource = source;
            if (known)
                self->notify();
        }
    }

    static void onSubscription(pa_context* context, pa_subscription_event_type_t type, uint32_t,
                               void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        // The event type packs what was affected and what happened to it into separate bits, hence
        // the two masks.
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
            // The event does not say what changed about the server, so the default's name is
            // fetched and onServerInfo decides whether anybody is told.
            pa_operation_unref(pa_context_get_server_info(context, &Impl::onServerInfo, self));
        } else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE && kind != PA_SUBSCRIPTION_EVENT_CHANGE) {
            // Volume and suspend changes are CHANGE events and do not concern capture.
            self->notify();
        }
    }

    // Queries (called with the lock held, never on the loop thread) ---------------------------------

    void waitFor(pa_operation* operation) {
        if (!operation)
            return;
        // The wait releases the lock, so any field may have changed on return; callers check
        // contextReady again before using the context. A lost connection cancels the operation,
        // which ends the loop as well.
        while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING)
            pa_threaded_mainloop_wait(loop);
        pa_operation_unref(operation);
    }

    // Which source to record from ------------------------------------------------------------------

    struct SourceChoice {
        std::string name; // empty: the default source, named by the server
        AudioFormat format;
    };

    struct SourceEntry {
        std::string name;
        // Whether the source carries what an output plays rather than a microphone.
        bool monitor = false;
        // True only when the active port reports that nothing is plugged in. An unknown state, or
        // a source without ports, counts as available.
        bool unavailable = false;
        uint32_t priority = 0;
        AudioFormat format;
    };

    // The default source, unless it is the monitor of an output (what the speakers play, never the
    // user's voice: desktops make it the default after a microphone goes away, or a user picks it by
    // mistake). Then the best microphone is named instead: an available port first, the port's
    // priority next, the server's order last. No format when there is no microphone at all.
    SourceChoice chooseSource() {
        SourceChoice choice;
        if (!contextReady)
            return choice;
        // Refreshes defaultSource now, since the event announcing a new default may not have been
        // handled yet.
        waitFor(pa_context_get_server_info(context, &Impl::onServerInfo, this));
        // The connection can go during the wait, and the context pointer is then null.
        if (!contextReady)
            return choice;
        // Lives on this stack frame, which waitFor() holds until the operation is done or
        // cancelled, so the callback's pointer to it stays valid.
        struct Query {
            std::vector<SourceEntry> sources;
            pa_threaded_mainloop* loop;
        } query{{}, loop};
        auto onSource = [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
            auto* q = static_cast<Query*>(userdata);
            // Called once per source with eol 0, then once more with a nonzero eol and no source,
            // for the end of the list or an error.
            if (eol == 0 && info && info->name) {
                SourceEntry entry;
                entry.name = info->name;
                entry.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
                if (info->active_port) {
                    entry.unavailable = info->active_port->available == PA_PORT_AVAILABLE_NO;
                    entry.priority = info->active_port->priority;
                }
                entry.format =
                    AudioFormat{double(info->sample_spec.rate), uint32_t(info->sample_spec.channels)};
                q->sources.push_back(std::move(entry));
            }
            pa_threaded_mainloop_signal(q->loop, 0);
        };
        waitFor(pa_context_get_source_info_list(context, onSource, &query));

        // The user's microphone, while it is plugged in; the default stands in while it is not.
        if (!preferredSource.empty()) {
            // A preferred name that belongs to a monitor is passed over like one that is absent.
            // The port's availability is not considered here.
            const auto preferred =
                std::find_if(query.sources.begin(), query.sources.end(),
                             [&](const SourceEntry& s) { return s.name == preferredSource && !s.monitor; });
            if (preferred != query.sources.end()) {
                choice.name = preferred->name;
                choice.format = preferred->format;
                // Forgetting the last situation lets the same monitor fallback be logged again
                // when it returns.
                loggedChoice.clear();
                return choice;
            }
        }
        const auto byName = std::find_if(query.sources.begin(), query.sources.end(),
                                         [&](const SourceEntry& s) { return s.name == defaultSource; });
        if (byName == query.sources.end())
            return choice; // between a removal and the server's new default
        // The name stays empty here, so the stream follows the default instead of being tied to
        // this source.
        if (!byName->monitor) {
            choice.format = byName->format;
            loggedChoice.clear();
            return choice;
        }
        const SourceEntry* best = nullptr;
        for (const SourceEntry& source : query.sources) {
            if (source.monitor)
                continue;
            // An available port with priority 100 beats an unplugged one with 9000. Among equals
            // the comparison is strict, so of the available priorities 50, 80, 80 the first 80 is
            // kept.
            if (!best || (best->unavailable && !source.unavailable) ||
                (best->unavailable == source.unavailable && source.priority > best->priority))
                best = &source;
        }
        // The default and its replacement together identify the situation; with no microphone the
        // text ends in '>'.
        const std::string situation = defaultSource + '>' + (best ? best->name : std::string());
        const bool log = situation != loggedChoice;
        loggedChoice = situation;
        if (!best) {
            if (log)
                qCInfo(lcAudio).noquote() << "default source" << QString::fromStdString(defaultSource)
                                          << "is a monitor of an output and there is no microphone; "
                                             "not recording from it";
            return choice;
        }
        if (log)
            qCInfo(lcAudio).noquote() << "default source" << QString::fromStdString(defaultSource)
                                      << "is a monitor of an output; recording from"
                                      << QString::fromStdString(best->name) << "instead";
        choice.name = best->name;
        choice.format = best->format;
        return choice;
    }

    // Stream ---------------------------------------------------------------------------------------

    void releaseStream() {
        if (!stream)
            return;
        // The callbacks go first, so that a stop the caller asked for is not reported as a
        // configuration change.
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_moved_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
    }

    static void onStreamState(pa_stream* stream, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        const pa_stream_state_t state = pa_stream_get_state(stream);
        // start() waits for this signal while the stream connects.
        pa_threaded_mainloop_signal(self->loop, 0);
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
            // Killed by the server, typically because its source went away with nowhere to move to.
            if (self->stream == stream)
                self->notify();
        }
    }

    static void onStreamMoved(pa_stream*, void* userdata) { static_cast<Impl*>(userdata)->notify(); }

    static void onRead(pa_stream* stream, size_t, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        const uint32_t channels = self->tapFormat.channelCount;
        const std::size_t frameBytes = sizeof(float) * channels;
        // One callback may stand for several fragments, so it reads until the queue is empty.
        for (;;) {
            const void* data = nullptr;
            size_t bytes = 0;
            // Zero bytes means an empty queue, where nothing may be dropped. A hole also has no
            // data but a nonzero size, and must be dropped to get past it.
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0)
                return;
            if (data && self->tap && channels > 0) {
                const auto* samples = static_cast<const float*>(data);
                // For stereo a frame is 2 * 4 = 8 bytes, so 960 bytes make 120 frames. The channel
                // check above keeps the divisor from being zero.
                const uint32_t frames = uint32_t(bytes / frameBytes);
                AudioPcmBuffer buffer(self->tapFormat, frames);
                buffer.setFrameLength(frames);
                // Interleaved to planar: in stereo, frame 1 of channel 0 is samples[2]. The copy
                // is needed because the peeked memory is the stream's own and goes with the drop.
                for (uint32_t c = 0; c < channels; ++c) {
                    float* plane = buffer.floatChannelData(c);
                    for (uint32_t f = 0; f < frames; ++f)
                        plane[f] = samples[std::size_t(f) * channels + c];
                }
                self->tap(buffer);
            }
            // A hole (data == nullptr) is dropped like data nobody listens to.
            pa_stream_drop(stream);
        }
    }
};

AudioEnginePulse::AudioEnginePulse(std::string server, std::string preferredSource)
    : d(std::make_unique<Impl>()) {
    d->server = std::move(server);
    d->preferredSource = std::move(preferredSource);
    d->loop = pa_threaded_mainloop_new();
    pa_threaded_mainloop_set_name(d->loop, "quillet-audio");
    // Locked before the thread starts, so no callback runs until the wait below releases the lock.
    pa_threaded_mainloop_lock(d->loop);
    pa_threaded_mainloop_start(d->loop);
    d->connect();
    // The first connection is awaited, so that the first format query already has an answer.
    while (!d->contextReady && !d->contextFailed)
        pa_threaded_mainloop_wait(d->loop);
    // Awaited so that defaultSource is known when the constructor returns. Without a server the
    // constructor returns too, and the timer keeps trying.
    if (d->contextReady)
        d->waitFor(pa_context_get_server_info(d->context, &Impl::onServerInfo, d.get()));
    pa_threaded_mainloop_unlock(d->loop);
}

// Must not run on the loop thread, which it waits for.
AudioEnginePulse::~AudioEnginePulse() {
    pa_threaded_mainloop_lock(d->loop);
    // Set before contextLost() is called below, which would otherwise arm a timer again.
    d->shuttingDown = true;
    d->tap = nullptr;
    d->observers.clear();
    d->releaseStream();
    if (d->reconnectTimer) {
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(d->loop);
        api->time_free(d->reconnectTimer);
        d->reconnectTimer = nullptr;
    }
    if (d->context)
        d->contextLost();
    pa_threaded_mainloop_unlock(d->loop);
    // Stopping joins the thread, which needs the lock to finish its current round, so the lock has
    // to be released first.
    pa_threaded_mainloop_stop(d->loop);
    pa_threaded_mainloop_free(d->loop);
}

// Blocks for the server's answers. Without a connection or a microphone the format is a
// default-constructed one.
AudioFormat AudioEnginePulse::inputFormat() {
    pa_threaded_mainloop_lock(d->loop);
    const AudioFormat format = d->chooseSource().format;
    pa_threaded_mainloop_unlock(d->loop);
    return format;
}

// Only stores the request: the buffer size takes effect at the next start(). The format must stay
// the one a running stream was opened with, because onRead unpacks samples by it.
void AudioEnginePulse::installTap(uint32_t bufferSize, AudioFormat format, TapBlock block) {
    pa_threaded_mainloop_lock(d->loop);
    d->tapBufferSize = bufferSize;
    d->tapFormat = format;
    d->tap = std::move(block);
    pa_threaded_mainloop_unlock(d->loop);
}

// Once this returns the block is not running and is not called again, because onRead holds the
// lock while it calls the tap. The stream itself goes on and its data is discarded.
void AudioEnginePulse::removeTap() {
    pa_threaded_mainloop_lock(d->loop);
    d->tap = nullptr;
    pa_threaded_mainloop_unlock(d->loop);
}

// Nothing to do: the constructor has already opened the connection.
void AudioEnginePulse::prepare() {}

// Returns nothing on success, otherwise a message for the user. It blocks until the stream is
// ready or has failed.
std::optional<std::string> AudioEnginePulse::start() {
    pa_threaded_mainloop_lock(d->loop);
    // Failures leave through here, so a half-made stream is released and the lock given up.
    auto fail = [&](const char* text) {
        d->releaseStream();
        pa_threaded_mainloop_unlock(d->loop);
        return std::optional<std::string>(text);
    };
    // An existing stream is left as it is, whatever its state; to replace one, call stop() first.
    if (d->stream) {
        pa_threaded_mainloop_unlock(d->loop);
        return std::nullopt;
    }
    if (!d->contextReady)
        return fail("音声サーバーに接続できません。");
    // The upper limits also guard the narrowing below: 256 channels would turn into 0 in the 8-bit
    // field.
    if (!d->tapFormat.isUsable() || d->tapFormat.channelCount > PA_CHANNELS_MAX ||
        d->tapFormat.sampleRate > PA_RATE_MAX)
        return fail("マイクの音声形式を扱えません。");
    const Impl::SourceChoice source = d->chooseSource();
    if (!source.format.isUsable())
        return fail("マイクが見つかりません。");

    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, uint32_t(d->tapFormat.sampleRate),
                        uint8_t(d->tapFormat.channelCount)};
    pa_channel_map map;
    // Extending fills in auxiliary positions where the default layout has none for this many
    // channels.
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    d->stream = pa_stream_new(d->context, "Quillet dictation", &spec, &map);
    if (!d->stream)
        return fail("マイクの録音を開始できません。");
    // Set before connecting, so that no state change is missed.
    pa_stream_set_state_callback(d->stream, &Impl::onStreamState, d.get());
    pa_stream_set_read_callback(d->stream, &Impl::onRead, d.get());
    pa_stream_set_moved_callback(d->stream, &Impl::onStreamMoved, d.get());

    // At 48,000 Hz the cap is 48,000 * 0.025 = 1200 frames: a tap size of 4096 becomes 1200, while
    // 1024 stays.
    const uint32_t frames =
        std::min<uint32_t>(d->tapBufferSize, uint32_t(d->tapFormat.sampleRate * kMaximumFragmentSeconds));
    pa_buffer_attr attr{};
    // All ones leaves a value to the server; of these fields only maxlength and fragsize matter
    // for recording.
    attr.maxlength = uint32_t(-1);
    attr.tlength = uint32_t(-1);
    attr.prebuf = uint32_t(-1);
    attr.minreq = uint32_t(-1);
    // 1200 stereo frames of 8 bytes are 9600 bytes. At least one frame is requested, even for a
    // tap size of 0.
    attr.fragsize = std::max<uint32_t>(frames, 1) * uint32_t(pa_frame_size(&spec));
    // Unnamed, the stream follows the default source wherever the server moves it.
    d->streamSource = source.name;
    if (pa_stream_connect_record(d->stream, source.name.empty() ? nullptr : source.name.c_str(), &attr,
                                 PA_STREAM_ADJUST_LATENCY) < 0)
        return fail("マイクの録音を開始できません。");
    for (;;) {
        // Losing the connection during the wait clears the stream pointer, which counts as a
        // failure.
        const pa_stream_state_t state = d->stream ? pa_stream_get_state(d->stream) : PA_STREAM_FAILED;
        if (state == PA_STREAM_READY)
            break;
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)
            return fail("マイクの録音を開始できません。");
        pa_threaded_mainloop_wait(d->loop);
    }
    pa_threaded_mainloop_unlock(d->loop);
    return std::nullopt;
}

// The tap and the observers stay registered, so start() can follow directly. Without a stream this
// does nothing.
void AudioEnginePulse::stop() {
    pa_threaded_mainloop_lock(d->loop);
    d->releaseStream();
    pa_threaded_mainloop_unlock(d->loop);
}

bool AudioEnginePulse::isRunning() {
    pa_threaded_mainloop_lock(d->loop);
    bool running = d->stream && pa_stream_get_state(d->stream) == PA_STREAM_READY;
    // A stream on the wrong source counts as stopped, so that a restart moves it: one named in place of a
    // monitor once a microphone is the default again, or one following a default that became a monitor.
    if (running)
        running = d->chooseSource().name == d->streamSource;
    pa_threaded_mainloop_unlock(d->loop);
    return running;
}

// The handler is called on the loop thread; the returned number is what removal takes.
int AudioEnginePulse::addConfigurationChangeObserver(ConfigurationChangeHandler handler) {
    pa_threaded_mainloop_lock(d->loop);
    const int id = d->nextObserver++;
    d->observers.emplace(id, std::move(handler));
    pa_threaded_mainloop_unlock(d->loop);
    return id;
}

// After this returns the handler is not running and will not be called again, since notifications
// hold the lock. An unknown number is ignored.
void AudioEnginePulse::removeConfigurationChangeObserver(int registration) {
    pa_threaded_mainloop_lock(d->loop);
    d->observers.erase(registration);
    pa_threaded_mainloop_unlock(d->loop);
}

} // namespace quillet::platform
