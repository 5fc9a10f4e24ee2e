#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Accessibility.h"
#include "platform/AudioSystem.h"
#include "platform/FileDownloader.h"
#include "platform/FrontmostApplication.h"
#include "platform/KeyValueStore.h"
#include "platform/KeyboardEventTap.h"
#include "platform/KeystrokeSynthesizer.h"
#include "platform/LanguageModel.h"
#include "platform/LoginItem.h"
#include "platform/Pasteboard.h"
#include "platform/Permissions.h"
#include "platform/Sounds.h"
#include "platform/SpeechAnalyzer.h"
#include "platform/StringTokenizer.h"
#include "platform/SystemSleep.h"

namespace quillet::platform {

// The operating system as the application sees it: one owner per facility, all of them set (a facility
// that could not start holds its Null form, which fails with a clear text instead of crashing). Built
// once by the executable and kept for the life of the process; services borrow the facilities they use
// and never outlive it.
struct Platform {
    // First, so that it is destroyed last: other facilities read the user's choices from it.
    std::unique_ptr<KeyValueStore> defaults;
    std::unique_ptr<AudioSystem> audio;
    std::unique_ptr<SpeechPlatform> speech;
    std::unique_ptr<StringTokenizer> tokenizer;
    std::unique_ptr<Accessibility> accessibility;
    std::unique_ptr<FrontmostApplication> workspace;
    std::unique_ptr<Pasteboard> pasteboard;
    // The selection a desktop pastes with Shift+Insert or the middle button; none where there is none.
    std::unique_ptr<Pasteboard> primarySelection;
    std::unique_ptr<KeystrokeSynthesizer> keystrokes;
    // The keyboard tap is made anew each time the hotkey listener starts (a new hotkey, a restart).
    std::function<std::unique_ptr<KeyboardEventTap>()> makeKeyboardTap;
    std::shared_ptr<LanguageModel> languageModel;
    // The language assets' downloads from the model hub; none: catalogued models are never fetched.
    std::unique_ptr<FileDownloader> downloads;
    std::unique_ptr<SystemSleep> sleep;
    std::unique_ptr<LoginItem> loginItem;
    std::unique_ptr<Sounds> sounds;
    std::unique_ptr<Permissions> permissions;
    // The user's preferred user-interface languages, most preferred first ("ja-JP", "en").
    std::vector<std::string> preferredLanguages;
    // One line per facility that fell back to its Null form, saying what is missing.
    std::vector<std::string> missing;
};

} // namespace quillet::platform
