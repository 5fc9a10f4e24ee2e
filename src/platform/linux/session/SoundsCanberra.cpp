#include "platform/linux/session/SoundsCanberra.h"

#include <canberra.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>

#include <QCoreApplication>

#include "common/AppIdentity.h"

namespace quillet::platform {

struct SoundsCanberra::Impl {
    ca_context* context = nullptr;
    std::filesystem::path directory;
    uint32_t nextId = 1;
    // Sounds handed to libcanberra whose end it has not reported yet. Its PulseAudio backend finishes
    // a sound on a thread of its own and crashes when the context is destroyed under a sound still
    // playing or uploading, so the destructor waits for them.
    std::mutex mutex;
    std::condition_variable ended;
    int playing = 0;
};

namespace {

// libcanberra's thread, once per sound that was accepted.
void soundEnded(ca_context*, uint32_t, int, void* userdata) {
    auto* impl = static_cast<SoundsCanberra::Impl*>(userdata);
    {
        std::lock_guard guard(impl->mutex);
        --impl->playing;
    }
    impl->ended.notify_all();
}

} // namespace

SoundsCanberra::SoundsCanberra(std::filesystem::path soundsDirectory)
    : d(std::make_unique<Impl>()) {
    d->directory = soundsDirectory.empty() ? defaultDirectory() : std::move(soundsDirectory);
    if (ca_context_create(&d->context) != CA_SUCCESS) {
        d->context = nullptr;
        return;
    }
    ca_context_change_props(d->context, CA_PROP_APPLICATION_NAME, kApplicationName, CA_PROP_APPLICATION_ID,
                            kBundleIdentifier, nullptr);
}

SoundsCanberra::~SoundsCanberra() {
    if (!d->context) {
        return;
    }
    {
        // The sounds are a fraction of a second long; a sound server that never reports the end
        // costs at most this wait.
        std::unique_lock lock(d->mutex);
        d->ended.wait_for(lock, std::chrono::seconds(4), [this] { return d->playing == 0; });
    }
    ca_context_destroy(d->context);
}

std::filesystem::path SoundsCanberra::defaultDirectory() {
    std::error_code error;
    if (QCoreApplication::instance()) {
        const std::filesystem::path installed =
            std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()) / ".." / "share" /
            "quillet" / "sounds";
        if (std::filesystem::exists(installed / "tink.wav", error)) {
            return installed.lexically_normal();
        }
    }
    return QUILLET_SOURCE_SOUNDS_DIR;
}

void SoundsCanberra::play(std::string_view name) {
    playNow(name);
}

bool SoundsCanberra::playNow(std::string_view name) {
    if (!d->context) {
        return false;
    }
    const char* file = name == "Tink" ? "tink.wav" : name == "Pop" ? "pop.wav" : nullptr;
    if (!file) {
        return false;
    }
    const std::filesystem::path path = d->directory / file;
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        return false;
    }
    const std::string pathText = path.string();
    const std::string description = std::string(name);
    ca_proplist* properties = nullptr;
    if (ca_proplist_create(&properties) != CA_SUCCESS) {
        return false;
    }
    ca_proplist_sets(properties, CA_PROP_MEDIA_FILENAME, pathText.c_str());
    ca_proplist_sets(properties, CA_PROP_EVENT_DESCRIPTION, description.c_str());
    ca_proplist_sets(properties, CA_PROP_CANBERRA_CACHE_CONTROL, "permanent");
    {
        std::lock_guard guard(d->mutex);
        ++d->playing;
    }
    // Returns once the sound is queued on the server; the playback itself does not block us, and its
    // end is reported to soundEnded. A sound that is refused here is never reported.
    const int result = ca_context_play_full(d->context, d->nextId++, properties, soundEnded, d.get());
    ca_proplist_destroy(properties);
    if (result != CA_SUCCESS) {
        std::lock_guard guard(d->mutex);
        --d->playing;
    }
    return result == CA_SUCCESS;
}

} // namespace quillet::platform
