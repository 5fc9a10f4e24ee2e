#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "platform/SpeechAnalyzer.h"
#include "platform/linux/http/LocalHttpClient.h"

namespace quillet::platform {

// Chooses the recognizer per language from the user's choice, which `choices` reads (from the settings
// store in the application): whisper.cpp on the device with a catalogued model or a folder of the
// user's own, PocketSphinx on the device for English, a local whisper-server or OpenAI-style server
// where one is configured. "Assets installed" means: the embedded model's files are installed and
// verified (and converted once for whisper.cpp), the PocketSphinx model files are present, or the
// server answers with a model loaded. Server URLs outside the address rule
// (this machine, or the one host the user allowed) are refused by checkAssets and makeAnalyzer before
// anything is sent.
class SpeechPlatformLinux final : public SpeechPlatform {
public:
    using ChoiceProvider = std::function<SpeechRecognizerChoice(const std::string& localeIdentifier)>;

    // The bound of the check before each recording: on this machine a running server answers within
    // milliseconds and a stopped one refuses the connection at once, so only a hung server waits it out.
    static constexpr std::chrono::milliseconds kReadinessTimeout{1000};

    // The server recognizers send through `http`.
    // Catalogued models are looked for under `modelsRoot` (defaultModelsRoot() when empty).
    SpeechPlatformLinux(std::shared_ptr<LocalHttpClient> http, ChoiceProvider choices,
                        std::filesystem::path pocketSphinxModel = {}, std::filesystem::path modelsRoot = {});

    void checkAssets(const std::string& localeIdentifier) override;
    SpeechRecognizerChoice recognizerChoice(const std::string& localeIdentifier) override;
    // A server is asked again (its health or model list, for at most kReadinessTimeout); the
    // PocketSphinx model files stay where they were found.
    void checkStillReady(const std::string& localeIdentifier) override;
    std::unique_ptr<SpeechAnalyzer> makeAnalyzer(const std::string& localeIdentifier) override;
    void prewarm(const std::string& localeIdentifier) override;

private:
    std::shared_ptr<LocalHttpClient> m_http;
    ChoiceProvider m_choices;
    std::filesystem::path m_pocketSphinxModel;
    std::filesystem::path m_modelsRoot;
};

} // namespace quillet::platform
