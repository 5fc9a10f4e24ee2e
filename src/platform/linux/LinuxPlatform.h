#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/LanguageModelSetting.h"
#include "platform/Platform.h"

namespace quillet::platform {

// What the Linux platform needs from the application's settings: the platform reads no settings
// file itself.
struct LinuxPlatformConfiguration {
    // The per-user store the platform hands out as `Platform::defaults`; nothing: an in-memory store.
    std::unique_ptr<KeyValueStore> defaults;
    // The user's recognizer for a locale, asked whenever a recording needs one (from any thread; it
    // may read `defaults`). Empty: the built-in defaults.
    std::function<SpeechRecognizerChoice(const std::string& localeIdentifier)> speechRecognizerChoice;
    LanguageModelSetting languageModel;
    // The settings file, named in the texts that tell the user what to set up.
    std::string settingsFile;
    // A PulseAudio server string; empty for the session's server.
    std::string audioServer;
    // The MeCab dictionary; empty for the NAIST dictionary the edit filter's readings rely on.
    std::string tokenizerDictionary;
};

// Why the X display cannot be used (no DISPLAY, or its server refuses), or nothing when it can. Checked
// before the first window-system call, since Qt ends the process when it finds no display.
std::optional<std::string> displayProblem();

// Builds every facility of this desktop. A facility that cannot start here gets its Null form and one
// line in `missing` (no X display: keys, keystrokes, clipboard and the frontmost application; no
// PulseAudio server: the microphone; no D-Bus session bus: accessibility; no MeCab dictionary: the
// Japanese tokenizer). Main thread, after the QApplication exists.
Platform loadLinuxPlatform(LinuxPlatformConfiguration configuration);

} // namespace quillet::platform
