#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/Sounds.h"

namespace quillet::platform {

// The feedback sounds through libcanberra, which plays them on the user's sound server. "Tink" and
// "Pop" are the project's own short sounds (tink.wav, pop.wav in `soundsDirectory`); a name without a
// file, or a sound the server cannot play, is skipped silently. Main thread.
class SoundsCanberra final : public Sounds {
public:
    // `soundsDirectory`: where tink.wav and pop.wav are; empty means defaultDirectory().
    explicit SoundsCanberra(std::filesystem::path soundsDirectory = {});
    ~SoundsCanberra() override;

    void play(std::string_view name) override;
    // The same, telling whether the sound was handed to the sound server.
    bool playNow(std::string_view name);

    // The installed sounds next to the executable (../share/quillet/sounds), else those of the source
    // tree this was built from.
    static std::filesystem::path defaultDirectory();

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

} // namespace quillet::platform
