#include "platform/linux/speech/SpeechPlatformLinux.h"

#include "platform/linux/speech/SpeechAnalyzerPocketSphinx.h"
#include "platform/linux/speech/SpeechAnalyzerServer.h"

namespace quillet::platform {

namespace {

std::string languageCode(const std::string& localeIdentifier) {
    return localeIdentifier.substr(0, localeIdentifier.find('_'));
}

SpeechAnalyzerServer::Options serverOptions(const SpeechRecognizerChoice& choice,
                                            const std::string& localeIdentifier) {
    SpeechAnalyzerServer::Options options;
    options.api = choice.backend == SpeechRecognizerChoice::Backend::openAiServer
                      ? SpeechAnalyzerServer::Api::openAi
                      : SpeechAnalyzerServer::Api::whisperServer;
    options.serverUrl = choice.serverUrl;
    options.allowedHost = choice.allowedHost;
    options.model = choice.model.empty() ? "whisper-1" : choice.model;
    options.language = languageCode(localeIdentifier);
    return options;
}

} // namespace

SpeechPlatformLinux::SpeechPlatformLinux(std::shared_ptr<LocalHttpClient> http, ChoiceProvider choices,
                                         std::filesystem::path pocketSphinxModel)
    : m_http(std::move(http))
    , m_choices(std::move(choices))
    , m_pocketSphinxModel(pocketSphinxModel.empty() ? SpeechAnalyzerPocketSphinx::defaultModelDirectory()
                                                    : std::move(pocketSphinxModel)) {}

void SpeechPlatformLinux::checkAssets(const std::string& localeIdentifier) {
    const SpeechRecognizerChoice choice = m_choices(localeIdentifier);
    switch (choice.backend) {
    case SpeechRecognizerChoice::Backend::none:
        throw SpeechPlatformError("この言語（" + localeIdentifier +
                                  "）の音声認識エンジンが設定されていません。whisper-server "
                                  "などのローカル音声認識サーバーを起動し、"
                                  "設定の speechRecognizers にその URL を登録してください。");
    case SpeechRecognizerChoice::Backend::pocketSphinx:
        if (languageCode(localeIdentifier) != "en")
            throw SpeechPlatformError("PocketSphinx は英語しか認識できません。この言語（" + localeIdentifier +
                                      "）には音声認識サーバーを設定してください。");
        if (!SpeechAnalyzerPocketSphinx::modelInstalled(m_pocketSphinxModel))
            throw SpeechPlatformError(
                "PocketSphinx の英語モデルが見つかりません。パッケージ pocketsphinx-en-us "
                "をインストールしてください。");
        return;
    case SpeechRecognizerChoice::Backend::embedded:
        throw SpeechPlatformError("組み込みの音声認識エンジンはまだ使えません。");
    case SpeechRecognizerChoice::Backend::whisperServer:
    case SpeechRecognizerChoice::Backend::openAiServer:
        SpeechAnalyzerServer::checkServer(serverOptions(choice, localeIdentifier), *m_http);
        return;
    }
}

SpeechRecognizerChoice SpeechPlatformLinux::recognizerChoice(const std::string& localeIdentifier) {
    return m_choices(localeIdentifier);
}

void SpeechPlatformLinux::checkStillReady(const std::string& localeIdentifier) {
    const SpeechRecognizerChoice choice = m_choices(localeIdentifier);
    if (choice.backend == SpeechRecognizerChoice::Backend::whisperServer ||
        choice.backend == SpeechRecognizerChoice::Backend::openAiServer)
        SpeechAnalyzerServer::checkServer(serverOptions(choice, localeIdentifier), *m_http,
                                          kReadinessTimeout);
}

std::unique_ptr<SpeechAnalyzer> SpeechPlatformLinux::makeAnalyzer(const std::string& localeIdentifier) {
    const SpeechRecognizerChoice choice = m_choices(localeIdentifier);
    switch (choice.backend) {
    case SpeechRecognizerChoice::Backend::pocketSphinx:
        return std::make_unique<SpeechAnalyzerPocketSphinx>(m_pocketSphinxModel);
    case SpeechRecognizerChoice::Backend::whisperServer:
    case SpeechRecognizerChoice::Backend::openAiServer: {
        SpeechAnalyzerServer::Options options = serverOptions(choice, localeIdentifier);
        SpeechAnalyzerServer::checkAddress(options);
        return std::make_unique<SpeechAnalyzerServer>(std::move(options), m_http);
    }
    case SpeechRecognizerChoice::Backend::embedded:
    case SpeechRecognizerChoice::Backend::none:
        break;
    }
    throw SpeechPlatformError("この言語（" + localeIdentifier + "）の音声認識エンジンが設定されていません。");
}

void SpeechPlatformLinux::prewarm(const std::string& localeIdentifier) {
    // Only what this language's recordings use: a server backend has nothing to load here, and a
    // language without an embedded model must not pay for one (about 100 MB and 300-450 ms).
    const SpeechRecognizerChoice choice = m_choices(localeIdentifier);
    if (choice.backend != SpeechRecognizerChoice::Backend::pocketSphinx ||
        languageCode(localeIdentifier) != "en" ||
        !SpeechAnalyzerPocketSphinx::modelInstalled(m_pocketSphinxModel))
        return;
    try {
        SpeechAnalyzerPocketSphinx::preload(m_pocketSphinxModel);
    } catch (const SpeechPlatformError&) {
        // The recording that needs the model reports the failure.
    }
}

} // namespace quillet::platform
