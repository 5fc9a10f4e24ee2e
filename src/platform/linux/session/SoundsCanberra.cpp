#include "platform/linux/session/SoundsCanberra.h"

#include <canberra.h>

#include <string>
#include <system_error>

#include <QCoreApplication>

#include "common/AppIdentity.h"

namespace quillet::platform {

struct SoundsCanberra::Impl {
    ca_context* context = nullptr;
    std::filesystem::path directory;
    uint32_t nextId = 1;
};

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
    if (d->context) {
        ca_context_destroy(d->context);
    }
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
    // Returns once the sound is queued on the server; the playback itself does not block us.
    const int result = ca_context_play(d->context, d->nextId++, CA_PROP_MEDIA_FILENAME, pathText.c_str(),
                                       CA_PROP_EVENT_DESCRIPTION, description.c_str(),
                                       CA_PROP_CANBERRA_CACHE_CONTROL, "permanent", nullptr);
    return result == CA_SUCCESS;
}

} // namespace quillet::platform
