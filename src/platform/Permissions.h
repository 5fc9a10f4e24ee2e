#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace quillet::platform {

// The four facilities dictation depends on, as the first-run window lists them.
enum class PermissionPane { microphone, speechRecognition, accessibility, listenEvent };

// Whether each facility is usable now.
struct PermissionStatus {
    bool mic = false;    // an audio server answers and has a microphone
    bool speech = false; // the recognizer of the chosen language can run
    bool ax = false;     // other applications' accessibility data can be read
    bool listen = false; // the whole session's key events can be seen

    bool granted(PermissionPane pane) const {
        switch (pane) {
        case PermissionPane::microphone:
            return mic;
        case PermissionPane::speechRecognition:
            return speech;
        case PermissionPane::accessibility:
            return ax;
        case PermissionPane::listenEvent:
            return listen;
        }
        return false;
    }
    bool operator==(const PermissionStatus&) const = default;
};

// One reading of the four facilities, with what this desktop adds to each row: why a facility is
// missing and what to do about it, or what to know once it is there. Empty where the row's own
// explanation says it all.
struct PermissionReading {
    PermissionStatus status;
    std::array<std::string, 4> notes;

    const std::string& note(PermissionPane pane) const { return notes[static_cast<std::size_t>(pane)]; }
    std::string& note(PermissionPane pane) { return notes[static_cast<std::size_t>(pane)]; }
    bool operator==(const PermissionReading&) const = default;
};

// What the desktop grants Quillet and how the user gets there. The base form knows nothing of the
// desktop: it reads every facility as missing, asks nothing and opens nothing, so that callers keep
// their code path where no desktop is at hand (tests, the shell's stand-in).
class Permissions {
public:
    virtual ~Permissions() = default;

    // The start-up prompts for microphone and speech-recognition access. A plain Linux desktop asks
    // nothing, so they do nothing there; the calls stay so that start-up reads as designed.
    virtual void requestMicrophoneAccess() {}
    virtual void requestSpeechRecognitionAuthorization() {}

    // Reads the four facilities; the speech row is about the recognizer of `localeIdentifier` ("ja_JP",
    // "en_US"). Blocks while servers and buses answer (seconds at worst, each wait bounded), so it is
    // called off the main thread, and never twice at once.
    virtual PermissionReading read(const std::string& localeIdentifier) { return {}; }
    // Asks for `pane`'s facility where this desktop can grant it on the spot. Main thread; returns at
    // once (any bus call is sent without waiting for its answer).
    virtual void request(PermissionPane pane) {}
    // Opens the desktop's own settings page for `pane`; false when it has none, and the caller then
    // points at the reading's note instead. Main thread; returns at once.
    virtual bool openSettings(PermissionPane pane) { return false; }
};

} // namespace quillet::platform
