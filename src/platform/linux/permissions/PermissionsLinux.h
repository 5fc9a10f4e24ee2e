#pragma once

#include <memory>
#include <string>

#include "platform/Permissions.h"
#include "platform/SpeechAnalyzer.h"

namespace quillet::platform {

// What this Linux desktop grants Quillet, read from the facilities themselves rather than from any
// permission store (there is none):
//  - microphone: the PulseAudio (or PipeWire) server answers and has a source that is not the monitor
//    of an output;
//  - speech recognition: the speech platform's own check for the language passes (the model files are
//    there, or the recognizer server answers);
//  - accessibility: the AT-SPI bus is switched on (org.a11y.Status.IsEnabled of org.a11y.Bus), which
//    the request does; applications started while it was off register only after a restart;
//  - input monitoring: XInput 2 raw key events can be read. A Wayland session gives no application the
//    keys typed into others, and says so.
// The settings pages are the desktop's own (GNOME's or KDE's), where one is installed.
//
// Threads: read() from one background thread at a time; request() and openSettings() on the main
// thread. Borrows the speech platform, which outlives it.
class PermissionsLinux final : public Permissions {
public:
    struct Options {
        // A PulseAudio server string; empty for the session's server.
        std::string audioServer;
        // The D-Bus address of the bus that carries org.a11y.Bus; empty for the session bus.
        std::string accessibilityBus;
    };

    PermissionsLinux(SpeechPlatform& speech, Options options);
    ~PermissionsLinux() override;

    PermissionReading read(const std::string& localeIdentifier) override;
    void request(PermissionPane pane) override;
    bool openSettings(PermissionPane pane) override;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace quillet::platform
