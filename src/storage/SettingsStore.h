#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/KeyValueStore.h"
#include "platform/LanguageModelSetting.h"
#include "platform/SpeechAnalyzer.h"
#include "storage/WordloomSettings.h"

namespace quillet {

// The application's one settings file, in QSettings' INI form (by default
// $XDG_CONFIG_HOME/Quillet/Quillet.conf, that is ~/.config/Quillet/Quillet.conf):
//
//   [General]
//   settings=@ByteArray({...})                 the settings record (WordloomSettings, JSON)
//   onboardingCompleted=true                   flags of the controller
//   reregisterLoginItemAfterMove=true
//   speechRecognizers="{\"ja_JP\":{...}}"      recognizer per locale (see speechRecognizerChoice)
//
//   [languageModel]
//   backend=, assetId=, modelFolder=, address=, model=, allowedHost=   the language-model engine
//   (platform::LanguageModelSetting)
//
// The file holds the user's dictionary, so it is kept at mode 0600 in a directory of mode 0700, also
// when this store creates it. Values a user edited by hand and that cannot be read give the defaults;
// before the settings record is first rewritten, a file whose record does not read in full is copied
// aside (kept_aside::keep). Anything but a regular file at the path is moved aside at construction.
//
// Thread-safety: the key-value operations are for the main thread; the typed readers may be called
// from any thread (recognizer choices are read by background recognition jobs).
class SettingsStore final : public platform::KeyValueStore {
public:
    // The per-user file of organization and application "Quillet".
    SettingsStore();
    // The given file (tests, or a user's explicit choice).
    explicit SettingsStore(const std::filesystem::path& file);
    ~SettingsStore() override;

    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // Where the values are kept, for messages that tell the user where to look.
    std::filesystem::path file() const;

    std::optional<Bytes> data(const std::string& key) override;
    void setData(const std::string& key, const std::optional<Bytes>& data) override;
    bool boolValue(const std::string& key) override;
    void setBool(const std::string& key, bool value) override;
    void remove(const std::string& key) override;
    bool lastWriteKept() override;

    // The settings record under "settings": the defaults for `preferredLanguages` when there is none.
    WordloomSettings settings(const std::vector<std::string>& preferredLanguages);
    void setSettings(const WordloomSettings& settings);

    // The recognizer for a locale identifier ("ja_JP") from "speechRecognizers", a JSON object keyed by
    // locale: {"ja_JP": {"backend": "whisper-server", "url": "...", "model": "..."}}; backends are
    // "embedded", "pocketsphinx", "whisper-server", "openai" and "none". The embedded backend's model is
    // "asset" (a catalogued id, "whisper-base") or "folder" (a folder of the user's own, which wins).
    // A locale without an entry, or a value that is not JSON, gives the default choice. The allowed
    // host is the language model's, so one host
    // rule holds for every server.
    platform::SpeechRecognizerChoice speechRecognizerChoice(const std::string& localeIdentifier);

    // The group "languageModel"; no backend reads as the embedded one, an unknown backend name as none.
    platform::LanguageModelSetting languageModelSetting();
    void setLanguageModelSetting(const platform::LanguageModelSetting& setting);

    static constexpr const char* settingsKey = "settings";
    static constexpr const char* onboardingCompletedKey = "onboardingCompleted";
    static constexpr const char* reregisterLoginItemAfterMoveKey = "reregisterLoginItemAfterMove";
    static constexpr const char* speechRecognizersKey = "speechRecognizers";
    // The embedded language model's entries of the group "languageModel".
    static constexpr const char* languageModelBackendKey = "languageModel/backend";
    static constexpr const char* languageModelAssetIdKey = "languageModel/assetId";
    static constexpr const char* languageModelFolderKey = "languageModel/modelFolder";

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace quillet
