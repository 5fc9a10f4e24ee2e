/*
 * Turns the user's recognizer choice for a language into a readiness check, an analyzer or a
 * preloaded model. No choice is kept between calls: each entry point asks m_choices again, so two
 * calls in a row can meet different backends. For an embedded model the order matters: checkAssets
 * or prewarm produces the converted file, and makeAnalyzer only looks for it and throws when it is
 * absent. Setup problems found here are thrown as SpeechPlatformError, which prewarm swallows
 * around its model steps.
 */
#include "platform/linux/speech/SpeechPlatformLinux.h"

#include "model/LanguageAsset.h"
#include "platform/linux/speech/SpeechAnalyzerPocketSphinx.h"
#include "platform/linux/speech/SpeechAnalyzerServer.h"
#include "platform/linux/speech/SpeechAnalyzerWhisper.h"
#include "platform/linux/speech/WhisperModelConverter.h"

namespace quillet::platform {

namespace {

// Cuts at the first underscore, so "ja_JP" gives "ja". Without an underscore find returns npos and
// the whole identifier comes back: "en" stays "en".
std::string languageCode(const std::string& localeIdentifier) {
    return localeIdentifier.substr(0, localeIdentifier.find('_'));
}

// Meant for the two server backends: whatever is not openAiServer is mapped to the whisper-server
// API, so callers test the backend first.
SpeechAnalyzerServer::Options serverOptions(const SpeechRecognizerChoice& choice,
                                            const std::string& localeIdentifier) {
    SpeechAnalyzerServer::Options options;
    options.api = choice.backend == SpeechRecognizerChoice::Backend::openAiServer
                      ? SpeechAnalyzerServer::Api::openAi
                      : SpeechAnalyzerServer::Api::whisperServer;
    options.serverUrl = choice.serverUrl;
    options.allowedHost = choice.allowedHost;
    // The default fills the model name for both kinds of server, so the options carry a name even
    // when the user gave none.
    options.model = choice.model.empty() ? "whisper-1" : choice.model;
    options.language = languageCode(localeIdentifier);
    return options;
}

// The folder the embedded model's files are in once they are there, checked as far as that can be
// without reading them: a catalogued model's installer writes "installed.json" after verifying every
// file, a folder of the user's own must hold what the conversion reads (or its result).
std::filesystem::path embeddedModelFolder(const SpeechRecognizerChoice& choice,
                                          const std::filesystem::path& root,
                                          const std::string& localeIdentifier) {
    // The error_code overload keeps is_regular_file from throwing. Its value is not read: a path
    // that cannot be examined counts as no file and ends in the messages below.
    std::error_code error;
    // An empty asset id is what selects the user's own folder; with an id set, modelFolder is not
    // looked at.
    if (choice.assetId.empty()) {
        const std::filesystem::path folder = choice.modelFolder;
        if (folder.empty())
            throw SpeechPlatformError("この言語（" + localeIdentifier +
                                      "）の音声認識モデルが選ばれていません。");
        // Either the sources or a finished result will do. A folder holding just the converted
        // file passes, because ensureConverted returns an existing result without opening the
        // sources.
        if (!WhisperModelConverter::hasSources(folder) &&
            !std::filesystem::is_regular_file(WhisperModelConverter::convertedPath(folder), error))
            throw SpeechPlatformError("音声認識モデルのフォルダー（" + folder.string() +
                                      "）に config.json、vocab.json、model.safetensors がありません。");
        return folder;
    }
    const LanguageAsset* asset = findLanguageAsset(choice.assetId);
    // An unknown id and the id of another kind of asset end in the same message. The null test has
    // to stay first, as the second half dereferences the pointer.
    if (!asset || asset->kind != LanguageAsset::Kind::speechRecognizer)
        throw SpeechPlatformError("音声認識モデル「" + choice.assetId + "」は提供されていません。");
    const std::filesystem::path folder = installedFolder(*asset, root);
    if (!std::filesystem::is_regular_file(folder / "installed.json", error))
        throw SpeechPlatformError("音声認識モデル「" + asset->displayName + "」がまだ導入されていません。");
    return folder;
}

} // namespace

SpeechPlatformLinux::SpeechPlatformLinux(std::shared_ptr<LocalHttpClient> http, ChoiceProvider choices,
                                         std::filesystem::path pocketSphinxModel,
                                         std::filesystem::path modelsRoot)
    : m_http(std::move(http))
    , m_choices(std::move(choices))
    , m_pocketSphinxModel(pocketSphinxModel.empty() ? SpeechAnalyzerPocketSphinx::defaultModelDirectory()
                                                    : std::move(pocketSphinxModel))
    , m_modelsRoot(modelsRoot.empty() ? defaultModelsRoot() : std::move(modelsRoot)) {}

// Returning normally is the "ready" answer; the failures found here are thrown with a message for
// the user.
void SpeechPlatformLinux::checkAssets(const std::string& localeIdentifier) {
    const SpeechRecognizerChoice choice = m_choices(localeIdentifier);
    switch (choice.backend) {
    case SpeechRecognizerChoice::Backend::none:
        throw SpeechPlatformError("この言語（" + localeIdentifier +
                                  "）の音声認識エンジンが設定されていません。whisper-server "
                                  "などのローカル音声認識サーバーを起動し、"
                                  "設定の speechRecognizers にその URL を登録してください。");
    case SpeechRecognizerChoice::Backend::pocketSphinx:
        // The language is tested before the model files, so "ja_JP" gets the message about the
        // language even where the English model is installed.
        if (languageCode(localeIdentifier) != "en")
            throw SpeechPlatformError("PocketSphinx は英語しか認識できません。この言語（" + localeIdentifier +
                                      "）には音声認識サーバーを設定してください。");
        if (!SpeechAnalyzerPocketSphinx::modelInstalled(m_pocketSphinxModel))
            throw SpeechPlatformError(
                "PocketSphinx の英語モデルが見つかりません。パッケージ pocketsphinx-en-us "
                "をインストールしてください。");
        return;
    case SpeechRecognizerChoice::Backend::embedded:
        // Converting takes seconds once per model; this runs on the asset manager's executor.
        WhisperModelConverter::ensureConverted(embeddedModelFolder(choice, m_modelsRoot, localeIdentifier));
        return;
    case SpeechRecognizerChoice::Backend::whisperServer:
    case SpeechRecognizerChoice::Backend::openAiServer:
        // No timeout is passed here, unlike in checkStillReady, which bounds the same check by
        // kReadinessTimeout because it runs before each recording.
        SpeechAnalyzerServer::checkServer(serverOptions(choice, localeIdentifier), *m_http);
        return;
    }
}

SpeechRecognizerChoice SpeechPlatformLinux::recognizerChoice(const std::string& localeIdentifier) {
    return m_choices(localeIdentifier);
}

void SpeechPlatformLinux::checkStillReady(const std::string& localeIdentifier) {
    const SpeechRecognizerChoice choice = m_choices(localeIdentifier);
    // The on-device backends and none pass without a look. For an embedded model that has since
    // disappeared, and for none, makeAnalyzer is what throws.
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
        // Has to precede the move in the next statement, which may leave options without its
        // address. The choice was read anew, so the address may differ from the one checkAssets
        // saw.
        SpeechAnalyzerServer::checkAddress(options);
        return std::make_unique<SpeechAnalyzerServer>(std::move(options), m_http);
    }
    case SpeechRecognizerChoice::Backend::embedded: {
        // Repeats the folder checks, with their own messages, but only builds the path of the
        // result. Calling ensureConverted here instead could hold up the start of a recording for
        // seconds.
        const std::filesystem::path model =
            WhisperModelConverter::convertedPath(embeddedModelFolder(choice, m_modelsRoot, localeIdentifier));
        std::error_code error;
        if (!std::filesystem::is_regular_file(model, error))
            throw SpeechPlatformError("音声認識モデルの準備が済んでいません。もう一度お試しください。");
        return std::make_unique<SpeechAnalyzerWhisper>(model, languageCode(localeIdentifier));
    }
    // Leaves the switch for the throw at the end; the other cases return or throw themselves.
    case SpeechRecognizerChoice::Backend::none:
        break;
    }
    throw SpeechPlatformError("この言語（" + localeIdentifier + "）の音声認識エンジンが設定されていません。");
}

// Loads ahead of need, so a model that is absent or broken is no error yet. Only the model steps
// stand inside the try blocks: what m_choices throws still reaches the caller.
void SpeechPlatformLinux::prewarm(const std::string& localeIdentifier) {
    // Only what this language's recordings use: a server backend has nothing to load here, and a
    // language without an embedded model must not pay for one (about 100 MB and 300-450 ms).
    const SpeechRecognizerChoice choice = m_choices(localeIdentifier);
    if (choice.backend == SpeechRecognizerChoice::Backend::embedded) {
        // Only a model already installed: downloading is the asset manager's, on request.
        try {
            const std::filesystem::path folder = embeddedModelFolder(choice, m_modelsRoot, localeIdentifier);
            // May convert as well as load, if the model is installed but was never checked. The
            // path ensureConverted returns is the one makeAnalyzer later passes to its analyzer.
            SpeechAnalyzerWhisper::preload(WhisperModelConverter::ensureConverted(folder));
        } catch (const SpeechPlatformError&) {
            // The recording that needs the model reports the failure.
        }
        // Without this return the unload below would drop the model that was just loaded.
        return;
    }
    // The other language's whisper model (hundreds of megabytes) is not kept for a language that
    // does not use it.
    SpeechAnalyzerWhisper::unload();
    // The same conditions checkAssets puts on PocketSphinx, but here a mismatch ends quietly.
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
