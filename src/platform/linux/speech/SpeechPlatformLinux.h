#pragma once

#include <filesystem>
#include <functional>

#include "platform/SpeechAnalyzer.h"

namespace quillet::platform {

// Chooses the recognizer per language from the user's choice, which `choices` reads (from the settings
// store in the application): PocketSphinx on the device for English by default, a local whisper-server
// or OpenAI-style server where one is configured. "Assets installed" means: the PocketSphinx model
// files are present, or the server answers with a model loaded.
class SpeechPlatformLinux final : public SpeechPlatform {
public:
    using ChoiceProvider = std::function<SpeechRecognizerChoice(const std::string& localeIdentifier)>;

    explicit SpeechPlatformLinux(ChoiceProvider choices, std::filesystem::path pocketSphinxModel = {});

    void checkAssets(const std::string& localeIdentifier) override;
    std::unique_ptr<SpeechAnalyzer> makeAnalyzer(const std::string& localeIdentifier) override;
    void prewarm(const std::string& localeIdentifier) override;

private:
    ChoiceProvider m_choices;
    std::filesystem::path m_pocketSphinxModel;
};

} // namespace quillet::platform
